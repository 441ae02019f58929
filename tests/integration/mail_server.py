"""A real SMTP server on loopback for the e-mail tests (aiosmtpd): plain text with STARTTLS on
one port, TLS from the first byte on another, AUTH LOGIN/PLAIN, every message kept in memory
and in a file. Its certificate comes from a test CA made here with openssl; the station trusts
that CA through SSL_CERT_FILE."""
import base64
import email
import email.policy
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

from conftest import free_port

USER = "station1@example.org"
PASSWORD = "s3cret pa55!"
REFUSED = "nobody@example.org"  # the server answers 550 for this recipient


def make_test_ca(folder: Path):
    """A CA and a server certificate for localhost/127.0.0.1 signed by it."""
    folder.mkdir(parents=True, exist_ok=True)
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=Halvora Test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=localhost")
    (folder / "san.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
    return folder / "ca.pem", folder / "server.pem", folder / "server.key"


class Received:
    def __init__(self, envelope, folder: Path, number: int):
        self.mail_from = envelope.mail_from
        self.rcpt_tos = list(envelope.rcpt_tos)
        self.raw = envelope.original_content
        (folder / f"message_{number}.eml").write_bytes(self.raw)
        self.message = email.message_from_bytes(self.raw, policy=email.policy.default)

    def __getitem__(self, header):
        return self.message[header]

    def text(self):
        part = self.message.get_body(preferencelist=("plain",))
        return part.get_content() if part else ""

    def attachments(self):
        return [(p.get_filename(), p.get_content_type(), p.get_content()) for p in self.message.iter_attachments()]


class Handler:
    def __init__(self, folder: Path):
        self.folder = folder
        self.messages = []
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address == REFUSED:
            return "550 5.1.1 No such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.messages.append(Received(envelope, self.folder, len(self.messages) + 1))
        return "250 OK"


class MailServer:
    def __init__(self, folder: Path, refuse_first_connection=False):
        self.folder = folder
        self.ca, cert, key = make_test_ca(folder / "ca")
        self.context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.context.load_cert_chain(cert, key)
        self.handler = Handler(folder)
        self.logins = []
        self.starttls_port = free_port()
        self.tls_port = free_port()
        self.controllers = [
            Controller(self.handler, hostname="127.0.0.1", port=self.starttls_port, authenticator=self.auth,
                       auth_require_tls=False, tls_context=self.context),
            Controller(self.handler, hostname="127.0.0.1", port=self.tls_port, authenticator=self.auth,
                       auth_require_tls=False, ssl_context=self.context, server_hostname="localhost"),
        ]
        self.proxy = None

    def auth(self, server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == USER.encode() and auth_data.password == PASSWORD.encode()
        self.logins.append((mechanism, ok))
        return AuthResult(success=ok, handled=False)

    def start(self):
        for c in self.controllers:
            c.start()
        return self

    def stop(self):
        for c in self.controllers:
            c.stop()
        if self.proxy:
            self.proxy.stop()

    def messages(self):
        with self.handler.lock:
            return list(self.handler.messages)

    def wait_for(self, count, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if len(self.messages()) >= count:
                time.sleep(0.5)  # a further, unexpected message would show up now
                return self.messages()
            time.sleep(0.1)
        raise AssertionError(f"{len(self.messages())} of {count} messages arrived")

    def refusing_first_connection(self):
        """A port in front of the STARTTLS port that closes its first connection at once and
        passes later ones through."""
        self.proxy = RefuseOnceProxy(self.starttls_port)
        return self.proxy.port


class RefuseOnceProxy:
    def __init__(self, target_port):
        self.target = target_port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            if self.accepted == 1:
                client.close()
                continue
            upstream = socket.create_connection(("127.0.0.1", self.target))
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def stop(self):
        self.listener.close()


def mail_settings(server, port, security, authentication=1, extra="", password=PASSWORD):
    """The e-mail keys of a station's settings for this server."""
    return (f"email_server = localhost\nemail_port = {port}\nemail_security = {security}\n"
            f"email_authentication = {authentication}\nemail_user = {USER}\n"
            f"email_pwd = {base64.b64encode(password.encode()).decode()}\n" + extra)
