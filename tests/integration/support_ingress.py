"""A stand-in for the support desk's ingress: HTTPS on loopback with a certificate from a test
CA, taking multipart/form-data posts, keeping every form it received (its parts and the ZIP's
members), and answering as a test tells it (status, body, content type, delay)."""
import http.server
import io
import ssl
import threading
import time
import zipfile
from email.parser import BytesParser
from email.policy import HTTP
from pathlib import Path

from conftest import free_port
from mail_server import make_test_ca


class Form:
    def __init__(self, path, content_type, body):
        self.path = path
        message = BytesParser(policy=HTTP).parsebytes(b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
        self.parts = {}
        for part in message.iter_parts():
            self.parts[part.get_param("name", header="content-disposition")] = part
        self.zip = zipfile.ZipFile(io.BytesIO(self.parts["file"].get_payload(decode=True))) \
            if "file" in self.parts else None

    def text(self, name):
        return self.parts[name].get_payload(decode=True).decode()


class SupportIngress:
    def __init__(self, folder: Path):
        self.ca, cert, key = make_test_ca(folder / "ca")
        self.forms = []
        self.answer = (200, b'{"status":"ok"}', "application/json", 0)
        ingress = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                ingress.forms.append(Form(self.path, self.headers.get("Content-Type", ""), body))
                status, data, kind, delay = ingress.answer
                time.sleep(delay)
                self.send_response(status)
                if data:
                    self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.port = free_port()
        self.url = f"https://127.0.0.1:{self.port}/v1/zendesk-comments"
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
