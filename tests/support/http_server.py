"""A small plain-HTTP file server on loopback for tests.

Usage: http_server.py DIRECTORY

Serves the files of DIRECTORY over HTTP on 127.0.0.1; every path that names no file there is
answered with 404. Once listening it prints its port number on a line of its own on standard
output. It runs until it is terminated.
"""

import functools
import http.server
import sys


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    handler = functools.partial(QuietHandler, directory=sys.argv[1])
    server = Server(("127.0.0.1", 0), handler)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
