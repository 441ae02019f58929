"""The GUI server against hostile clients: documents nested to crash a parser, web pages of
other sites (DNS rebinding, cross-origin reads, foreign Socket.IO clients and handshakes), and
clients that hold connections open or probe WebSocket upgrades without end, from this computer
and from the network."""
import base64
import http.client
import json
import os
import resource
import socket
import time
from collections import Counter

from conftest import MINIMAL_SETTINGS
from lan_peer import PeerClient
from test_login import HTML, PASSWORD, start_protected_station
from test_web import run_clients, start_with_gui
from web_client import request

DEEP = "[" * 700 + "]" * 700


def raw_answer(port, data, timeout=10):
    """Sends raw bytes; returns the status line and headers of the answer (b"" when closed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    return answer


def headers_of(port, path, headers):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", path, headers=headers)
    response = conn.getresponse()
    response.read()
    conn.close()
    return response.status, {k.lower(): v for k, v in response.getheaders()}


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def test_deeply_nested_json_is_refused_and_the_station_goes_on(station):
    port = start_with_gui(station)
    bodies = {
        "/api/test": '{"data": ' + DEEP + "}",
        "/api/config_json": json.dumps({"data": DEEP}),
        "/api/udp_audio_settings": DEEP,
    }
    for path, body in bodies.items():
        status, _ = request(port, "POST", path, body=body)
        assert status == 400, path
    # The tone route answers every failure in its own JSON.
    status, body = request(port, "POST", "/api/tones_json",
                           body=json.dumps({"data": DEEP, "filename": "tones.cfg"}))
    assert status == 200 and json.loads(body) == {"status": "error", "message": "Invalid JSON data"}
    # A Socket.IO packet nested as deep closes that session only.
    status, body = request(port, "GET", "/socket.io/?EIO=4&transport=polling")
    sid = json.loads(body[1:])["sid"]
    request(port, "POST", f"/socket.io/?EIO=4&transport=polling&sid={sid}", body="42" + DEEP)
    assert station.proc.poll() is None
    assert request(port, "GET", "/api/version")[0] == 200


def test_only_requests_that_name_this_computer_are_served(station):
    port = start_with_gui(station)
    for host, expected in ((f"127.0.0.1:{port}", 200), (f"localhost:{port}", 200), (f"127.0.0.7:{port}", 200),
                           (f"rebound.example:{port}", 403), (f"127.0.0.1:{port + 1}", 403), ("127.0.0.1", 403),
                           (f"[::1]:{port}", 200), ("", 403)):
        for method, path in (("GET", "/"), ("GET", "/api/version"), ("GET", "/socket.io/?EIO=4&transport=polling")):
            line = f"{method} {path} HTTP/1.1\r\n" + (f"Host: {host}\r\n" if host else "") + "Connection: close\r\n\r\n"
            answer = raw_answer(port, line.encode())
            assert answer.startswith(f"HTTP/1.1 {expected} ".encode()), (host, path, answer[:60])
    # A page whose domain was rebound to this computer cannot stop the station.
    answer = raw_answer(port, f"POST /api/exit HTTP/1.1\r\nHost: rebound.example:{port}\r\nOrigin: "
                              f"http://rebound.example:{port}\r\nContent-Length: 0\r\n\r\n".encode())
    assert answer.startswith(b"HTTP/1.1 403 ")
    # Nor can a page of another site read anything, whatever it asks for.
    status, _ = headers_of(port, "/api/version", {"Origin": "http://evil.example"})
    assert status == 403
    assert station.proc.poll() is None


def test_no_other_site_may_read_the_gui_or_its_live_events(station):
    port = start_with_gui(station)
    (station.folder / "audio").mkdir(exist_ok=True)
    (station.folder / "audio" / "page.mp3").write_bytes(b"ID3" + bytes(100))
    for path in ("/", "/css/style.css", "/audio/page.mp3", "/api/version",
                 "/socket.io/?EIO=4&transport=polling"):
        for headers in ({}, {"Origin": f"http://127.0.0.1:{port}"}):
            status, got = headers_of(port, path, headers)
            assert status == 200, path
            assert not [h for h in got if h.startswith("access-control-")], (path, got)
    # The official client from a foreign page: refused over polling and WebSocket alike.
    results = run_clients(port, ["polling", "websocket"], seconds=2, origin="http://evil.example")
    for mode, r in results.items():
        assert not r["connected"] and r["errors"], (mode, r)
    results = run_clients(port, ["websocket"], seconds=2, origin=f"http://127.0.0.1:{port}")
    assert results["websocket"]["connected"]


def websocket_probe(port, sid):
    """Opens the WebSocket of a polling session, sends the upgrade probe and leaves."""
    key = base64.b64encode(os.urandom(16)).decode()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall((f"GET /socket.io/?EIO=4&transport=websocket&sid={sid} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                   f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                return answer
            answer += chunk
        mask = os.urandom(4)
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(b"2probe"))
        s.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + payload)
        return answer


def test_idle_connections_and_upgrade_probes_cost_no_threads_and_starve_nobody(station):
    port = start_with_gui(station)
    pid = station.proc.pid
    before = thread_count(pid)
    held = []
    try:
        for i in range(300):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            if i % 2:
                s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())  # never finished
            held.append(s)
        # A page's request is answered at once beside them (the old server kept it 28 s).
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        conn.request("GET", "/api/version")
        assert conn.getresponse().status == 200
        conn.close()
        status, body = request(port, "GET", "/socket.io/?EIO=4&transport=polling")
        sid = json.loads(body[1:])["sid"]
        for _ in range(300):
            assert websocket_probe(port, sid).startswith(b"HTTP/1.1 101")
        assert thread_count(pid) <= before + 4, (before, thread_count(pid))
        assert request(port, "GET", "/api/version")[0] == 200
    finally:
        for s in held:
            s.close()


def test_the_request_log_keeps_tone_file_keys_out(station):
    port = start_with_gui(station, "log_level = DEBUG\n")
    assert request(port, "GET", "/api/tones_json?tonefile=tones.cfg&key=Secret12")[0] == 200
    request(port, "GET", "/api/version")
    log = station.log()
    assert "\"GET /api/tones_json?tonefile=tones.cfg&key=***\" 200" in log
    assert "Secret12" not in log


def test_the_tone_file_routes_keep_to_tone_files(station):
    """The outputs' and the service's secrets are no tone files, under their own names or any
    other; the service's address cannot be rewritten through the tone editor."""
    outputs = "[Outputs]\nadmin_email = admin@example.org\n\n[MQTT]\nhost = broker\npassword = mqtt-Secret\n"
    corvane = "[Corvane]\nproduction_server = https://service.example.org\nsecret_key = svc-Secret\n"
    files = {"outputs.cfg": outputs, "corvane.cfg": corvane, "outputs-backup.cfg": outputs}
    for name, text in files.items():
        (station.folder / name).write_text(text)
    port = start_with_gui(station)
    tone_set = json.dumps({"Tone1": {"description": "x", "atone": "800", "btone": "1200"}})
    for name in files:
        status, body = request(port, "GET", f"/api/tones_json?tonefile={name}")
        assert status == 400 and b"Secret" not in body, (name, status, body)
        status, body = request(port, "POST", "/api/tones_json",
                               json.dumps({"data": tone_set, "filename": name}).encode())
        assert json.loads(body)["status"] == "error", (name, body)
    for name, text in files.items():
        assert (station.folder / name).read_text() == text
    assert station.proc.poll() is None


def test_handshakes_of_other_pages_cannot_use_up_the_live_events(station):
    port = start_with_gui(station)
    # What an <img> or a no-cors fetch of another page sends: no Origin. The page cannot read the
    # answers, so it never uses the sessions.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    for _ in range(500):
        conn.request("GET", "/socket.io/?EIO=4&transport=polling")
        response = conn.getresponse()
        response.read()
        assert response.status == 200
    conn.close()
    # The GUI's own page connects at once beside them.
    result = run_clients(port, ["default"], seconds=2)["default"]
    assert result["connected"] and result["errors"] == [], result
    # A browser marks another page's requests; those are refused.
    for mark, expected in (("cross-site", 403), ("same-site", 403), ("same-origin", 200), ("none", 200)):
        status, body = request(port, "GET", "/socket.io/?EIO=4&transport=polling", headers={"Sec-Fetch-Site": mark})
        assert status == expected, (mark, status, body)


def open_sockets(sockets):
    """The sockets the server has not closed."""
    still_open = []
    for s in sockets:
        try:
            s.setblocking(False)
            if s.recv(1, socket.MSG_PEEK) == b"":
                continue
        except BlockingIOError:
            pass
        except OSError:
            continue
        still_open.append(s)
    return still_open


def test_a_flood_of_idle_connections_from_the_network_locks_nobody_out(station, lan_peer):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    port = start_protected_station(station)
    operator = PeerClient(lan_peer, port, lan_peer.addresses[-1])
    assert operator.login(PASSWORD)[0] == 200
    flooders = lan_peer.addresses[:30]
    flood = []
    try:
        # Thirty addresses without a password, 64 idle connections each: more than their share of
        # the table (a fifth) and of each address's (8).
        for address in flooders:
            for _ in range(64):
                flood.append(lan_peer.connect(port, address))
        # This computer, the logged-in operator and a newcomer's login page are answered beside them.
        for _ in range(3):
            assert request(port, "GET", "/api/version")[0] == 200
            assert operator.send("GET", "/api/version")[0] == 200
        newcomer = PeerClient(lan_peer, port, lan_peer.addresses[-2])
        assert newcomer.send("GET", "/login.html", headers={"Accept": HTML})[0] == 200
        per_address = Counter(s.getsockname()[0] for s in open_sockets(flood))
        assert max(per_address.values()) <= 8 and sum(per_address.values()) <= 200, per_address
        # None of them sent a request: the server closes them within a few seconds.
        deadline = time.time() + 12
        while (left := open_sockets(flood)) and time.time() < deadline:
            time.sleep(0.2)
        assert not left, f"{len(left)} idle connections still open"
        assert operator.send("GET", "/api/version")[0] == 200
    finally:
        for s in flood:
            s.close()


def test_before_the_login_a_request_body_is_small(station, lan_peer):
    port = start_protected_station(station)
    operator = PeerClient(lan_peer, port, lan_peer.addresses[0])
    assert operator.login(PASSWORD)[0] == 200
    stranger = PeerClient(lan_peer, port, lan_peer.addresses[1])
    big = {"data": "x" * (2 * 2**20)}
    assert request(port, "POST", "/api/test", body=json.dumps(big))[0] == 200
    assert operator.send("POST", "/api/test", body=big)[0] == 200
    # Before the login more than 64 KiB is refused unread, as soon as the header announces it.
    for path in ("/api/login", "/api/test"):
        with lan_peer.connect(port, lan_peer.addresses[1]) as s:
            s.sendall(f"POST {path} HTTP/1.1\r\nHost: {lan_peer.station_address}:{port}\r\n"
                      f"Content-Type: application/json\r\nContent-Length: {100 * 1024}\r\n\r\n".encode())
            assert s.recv(4096).startswith(b"HTTP/1.1 413 "), path
    assert stranger.send("POST", "/api/login", body={"password": "wrong password"})[0] == 401
