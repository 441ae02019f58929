"""A stand-in for the Corvane dispatch service: HTTPS on loopback with a certificate from a test
CA, the five operations the station uses, every request recorded (headers and GraphQL text),
and answers as a test tells it (status, body, delay), hostile bodies among them. The station
trusts the test CA through its "cacert.pem"; it finds the service through
HALVORA_CVN_PRODUCTION_SERVER."""
import http.server
import json
import re
import shutil
import ssl
import threading
import time
from pathlib import Path

from conftest import free_port
from mail_server import make_test_ca

SECRET_KEY = "T3stClientIdent1fier22"
API_KEY = "account-key-0001"


def deeply_nested_reply(levels=10**6):
    """A hostile 200 answer: `{"x":` and a list nested `levels` deep (2 MB for a million)."""
    return b'{"x":' + b"[" * levels + b"]" * levels + b"}"


def many_values_reply(count=10**7):
    """A hostile 200 answer: a list of `count` empty objects (30 MB for ten million)."""
    return b"[" + b"{}," * (count - 1) + b"{}]"


class Request:
    def __init__(self, headers, body):
        self.arrived = time.time()
        self.headers = headers
        self.body = body
        self.query = json.loads(body)["query"]

    @property
    def operation(self):
        for op in ("getMutualPagerGroupsList", "getSubscriberAPIKey", "savePagerGroup"):
            if op in self.query:
                return op
        if "addAlert" in self.query:
            return "audioAlert" if "audio:" in self.query else "preAlert"
        return "unknown"

    def argument(self, name):
        """The text of a string argument `name: "..."` or `name: ["..."]` (escapes undone), or
        None."""
        match = re.search(name + r': \[?"((?:[^"\\]|\\.)*)"', self.query)
        return json.loads('"' + match.group(1) + '"') if match else None


class CorvaneService:
    def __init__(self, folder: Path):
        self.ca, cert, key = make_test_ca(folder / "ca")
        self.requests = []
        self.scripts = {}  # operation -> list of (status, body, delay), used first to last
        self.pager_groups = []
        self.polling_seconds = 840
        self.lock = threading.Lock()
        self.next_id = 1
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                request = Request(dict(self.headers), body)
                with service.lock:
                    service.requests.append(request)
                status, answer, delay = service.answer(request, self.path)
                time.sleep(delay)
                data = answer if isinstance(answer, bytes) else json.dumps(answer).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.port = free_port()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def answer(self, request, path):
        headers = {k.lower(): v for k, v in request.headers.items()}
        if path != "/hlv" or headers.get("secretkey") != SECRET_KEY or \
                headers.get("authorization") != "HLVApiKey " + API_KEY or \
                headers.get("content-type") != "application/json":
            return 401, {"errors": [{"message": "not allowed"}]}, 0
        with self.lock:
            script = self.scripts.get(request.operation)
            if script:
                return script.pop(0)
            number = self.next_id
            self.next_id += 1
        op = request.operation
        if op == "preAlert":
            return 200, {"data": {"addAlert": {"_id": f"pre-{number}", "textAlert": "page",
                                               "pagerGroup": [request.argument("pagerGroup")],
                                               "subscriberId": 4711}}}, 0
        if op == "audioAlert":
            return 200, {"data": {"addAlert": {"_id": request.argument("_id") or f"alert-{number}",
                                               "audioUrl": f"https://example.org/{number}.mp3"}}}, 0
        if op == "getMutualPagerGroupsList":
            return 200, {"data": {"getMutualPagerGroupsList": self.pager_groups,
                                  "getHLVSetting": {"keySetting": "pollingSeconds",
                                                    "keyValue": self.polling_seconds}}}, 0
        if op == "getSubscriberAPIKey":
            return 200, {"data": {"getSubscriberAPIKey": {"subscriberId": "4711"}}}, 0
        if op == "savePagerGroup":
            return 200, {"data": {"savePagerGroup": {"name": request.argument("name")}}}, 0
        return 400, {"errors": [{"message": "unknown operation"}]}, 0

    def of(self, operation):
        with self.lock:
            return [r for r in self.requests if r.operation == operation]

    def wait_for(self, operation, count=1, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.of(operation)
            if len(found) >= count:
                return found
            time.sleep(0.1)
        raise AssertionError(f"{count} {operation} request(s) not received; got {[r.operation for r in self.requests]}")

    def use_with(self, station):
        """Points `station` at this service and trusts its CA (the station's own cacert.pem).
        The certificate-bundle download at start-up is sent to a dead proxy, so that it cannot
        replace the test CA."""
        shutil.copy(self.ca, station.folder / "cacert.pem")
        station.env = dict(station.env, HALVORA_CVN_PRODUCTION_SERVER=f"https://127.0.0.1:{self.port}",
                           HALVORA_CVN_SECRET_KEY=SECRET_KEY, https_proxy="http://127.0.0.1:9",
                           HTTPS_PROXY="http://127.0.0.1:9", no_proxy="127.0.0.1,localhost",
                           NO_PROXY="127.0.0.1,localhost")

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
