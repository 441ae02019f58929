"""A small file server on loopback for tests, over plain HTTP or HTTPS.

Usage: http_server.py [--tls CERT_FILE KEY_FILE] DIRECTORY

Serves the files of DIRECTORY on 127.0.0.1; every path that names no file there is answered
with 404. With --tls it speaks HTTPS, with the server certificate CERT_FILE (which may hold the
chain) and its key KEY_FILE. Once listening it prints its port number on a line of its own on
standard output. It runs until it is terminated.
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


class TlsServer(Server):
    def handle_error(self, request, client_address):
        # A client that rejects the certificate breaks its connection; that is expected.
        pass


def main():
    args = sys.argv[1:]
    tls = None
    if args[:1] == ["--tls"]:
        tls, args = args[1:3], args[3:]
    if len(args) != 1 or (tls is not None and len(tls) != 2):
        sys.stderr.write(__doc__)
        return 2
    directory = args[0]

    handler = functools.partial(QuietHandler, directory=directory)
    server = (TlsServer if tls else Server)(("127.0.0.1", 0), handler)
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*tls)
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
