"""A small HTTPS file server on loopback for tests.

Usage: https_server.py CERT_FILE KEY_FILE DIRECTORY

Serves the files of DIRECTORY over HTTPS on 127.0.0.1, with the server certificate CERT_FILE
(which may hold the chain) and its key KEY_FILE; every path that names no file there is
answered with 404. Once listening it prints its port number on a line of its own on standard
output. It runs until it is terminated.
"""

import functools
import http.server
import ssl
import sys


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that rejects the certificate breaks its connection; that is expected.
        pass


def main():
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    cert_file, key_file, directory = sys.argv[1:]

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)

    handler = functools.partial(QuietHandler, directory=directory)
    server = Server(("127.0.0.1", 0), handler)
    # The handshake runs on the request's thread, so a client that rejects the certificate
    # only ends its own request.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)

    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
