"""The web GUI server of the running program: routes, static files, live events over the
official Socket.IO client (polling only, WebSocket only, and polling upgraded to WebSocket),
and the exit route."""
import http.client
import json
import os
import re
import socket
import time

from conftest import MINIMAL_SETTINGS, free_port
from web_client import node, request, wait_for_gui


def start_with_gui(station, extra="", port=None, wait=True):
    port = port or free_port()
    station.write_settings(MINIMAL_SETTINGS + f"gui_remote_access_port = {port}\n" + extra)
    gui = station.folder / "gui"
    gui.mkdir()
    (gui / "index.html").write_text("<html><body>Halvora test page</body></html>")
    (gui / "css").mkdir()
    (gui / "css" / "style.css").write_text("body { color: red; }")
    station.start()
    return wait_for_gui(station, port) if wait else port


def run_clients(port, modes, seconds=3, origin=None):
    env = dict(os.environ, ORIGIN=origin) if origin else None
    procs = {m: node("socket_client.js", f"http://127.0.0.1:{port}", m, seconds, env=env) for m in modes}
    results = {}
    for mode, proc in procs.items():
        out, err = proc.communicate(timeout=seconds + 30)
        assert proc.returncode == 0, err
        results[mode] = json.loads(out)
    return results


def test_live_events_reach_the_official_client_over_every_transport(station):
    port = start_with_gui(station)
    results = run_clients(port, ["polling", "websocket", "default"])
    expected_transport = {"polling": "polling", "websocket": "websocket", "default": "websocket"}
    for mode, r in results.items():
        assert r["connected"], (mode, r)
        assert r["errors"] == [], (mode, r)
        assert r["transport"] == expected_transport[mode], (mode, r)
        audio = [data for name, data in r["events"] if name == "audio_data"]
        # One event about every 0.2 s for 3 s.
        assert 5 <= len(audio) <= 16, (mode, len(audio))
        for data in audio:
            assert set(data) == {"frequency", "audio_level"}, data
            assert isinstance(data["frequency"], (int, float)) and isinstance(data["audio_level"], int)
    assert results["default"]["upgraded"]
    time.sleep(0.5)
    log = station.log()
    assert log.count("Client connected") == 3
    assert log.count("Client disconnected") == 3
    assert " - Halvora - INFO - " in next(l for l in log.splitlines() if "Client connected" in l)
    code, _, _ = station.stop()
    assert code == 0


def test_routes_static_files_and_exit(station):
    port = start_with_gui(station, "; a remark the rewrite drops\n")

    status, body = request(port, "GET", "/api/version")
    assert status == 200
    assert json.loads(body) == {"version": "77a", "instance_id": "", "gui_remote_access_port": port}
    status, body = request(port, "GET", "/api/freq")
    assert status == 200 and isinstance(json.loads(body), (int, float))
    status, body = request(port, "GET", "/api/audio_level")
    level = json.loads(body)
    assert status == 200 and isinstance(level, str) and level.isdigit()

    status, body = request(port, "GET", "/")
    assert status == 200 and b"Halvora test page" in body
    status, body = request(port, "GET", "/css/style.css")
    assert status == 200 and body == b"body { color: red; }"
    assert request(port, "GET", "/missing.html")[0] == 404
    # Nothing outside the gui folder is served.
    for path in ("/../config.cfg", "/%2e%2e/config.cfg", "/css/../../config.cfg"):
        status, body = request(port, "GET", path)
        assert status in (400, 403, 404) and b"Section1" not in body, path

    assert request(port, "POST", "/api/test", body=json.dumps({"data": "ping"}))[1] == b'{"status":"success"}'
    assert request(port, "POST", "/api/test", body="not json")[0] == 400
    # A form post, as another web page could send it without asking, is refused.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("POST", "/api/test", body='{"data": "ping"}',
                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert conn.getresponse().status == 400
    conn.close()
    # So is a post that another page's script sends (its Origin is not this server).
    for origin, expected in ((f"http://127.0.0.1:{port}", 200), ("http://evil.example", 403)):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("POST", "/api/test", body='{"data": "ping"}',
                     headers={"Content-Type": "application/json", "Origin": origin})
        assert conn.getresponse().status == expected, origin
        conn.close()

    status, body = request(port, "POST", "/api/exit")
    assert status == 200 and json.loads(body) == {"status": "shutting down"}
    station.proc.wait(timeout=10)
    assert station.proc.returncode == 0
    text = (station.folder / "config.cfg").read_text()
    assert "a remark the rewrite drops" not in text
    assert f"gui_remote_access_port = {port}\n" in text


def accepts(host, port):
    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


def test_remote_access_setting_chooses_the_interface(station):
    port = start_with_gui(station)
    assert accepts("127.0.0.1", port)
    assert not accepts("127.0.0.2", port)  # bound to 127.0.0.1 only
    station.stop()


def test_the_server_uses_and_reports_the_port_chosen_at_start_up(station):
    configured = free_port()
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", configured))
        taken.listen()
        # start_with_gui waits on the configured port, which the other listener answers.
        start_with_gui(station, port=configured, wait=False)
        station.wait_for_log(f"Desired port was in use, trying port {configured + 1} instead")
        deadline = time.time() + 30
        while not accepts("127.0.0.1", configured + 1) and time.time() < deadline:
            time.sleep(0.2)
        status, body = request(configured + 1, "GET", "/api/version")
        assert status == 200 and json.loads(body)["gui_remote_access_port"] == configured + 1
    station.stop()


def test_a_server_that_cannot_bind_leaves_detection_running(station):
    port = free_port()
    # Bound but not listening: the start-up probe finds the port free, the server cannot bind.
    blocker = socket.socket()
    blocker.bind(("0.0.0.0", port))
    try:
        start_with_gui(station, "log_level = DEBUG\n", port=port, wait=False)
        station.wait_for_log("Error starting web server")
        time.sleep(1.0)
        offset = len(station.log())
        time.sleep(1.5)
        assert station.proc.poll() is None
        assert station.log()[offset:].count("Event audio_data: ") >= 3
        code, _, _ = station.stop()
        assert code == 0
    finally:
        blocker.close()


def test_with_remote_access_it_listens_on_every_interface(station):
    port = start_with_gui(station, "allow_remote_access = 1\n")
    assert accepts("127.0.0.2", port)
    status, body = request(port, "GET", "/api/version", host="127.0.0.2")
    assert status == 200 and json.loads(body)["gui_remote_access_port"] == port
    station.stop()


def raw_exchange(port, data, read=True):
    """Sends raw bytes; returns what the server answers before it closes (b"" when nothing)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        if not read:
            return b""
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:  # the server has already closed the connection: nothing more to read
            return b""
        answer = b""
        try:
            while chunk := s.recv(65536):
                answer += chunk
        except ConnectionResetError:
            pass
        return answer


def test_hostile_requests_get_clear_errors_and_the_station_goes_on(station):
    port = start_with_gui(station)
    (station.folder / "audio").mkdir(exist_ok=True)

    # Not HTTP at all, and an endless request line: an error answer or a closed connection.
    for data in (b"\x16\x03\x01\x02\x00garbage\r\n\r\n", b"GET /" + b"a" * 200_000 + b" HTTP/1.1\r\n\r\n"):
        answer = raw_exchange(port, data)
        assert answer == b"" or re.match(rb"HTTP/1\.[01] 4\d\d ", answer), answer[:80]
    # A body far larger than any setting or tone file is refused unread.
    answer = raw_exchange(port, b"POST /api/test HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                b"Content-Length: 100000000\r\n\r\n{")
    assert answer.startswith(b"HTTP/1.1 413"), answer[:80]
    # Path tricks on the file routes. (An encoded "../" in the path is resolved by the server
    # before routing and so leaves the audio route: nothing is found.)
    status, body = request(port, "GET", "/audio/..%2Fconfig.cfg")
    assert status == 404 and b"Section1" not in body
    for path in ("/audio/a%5Cconfig.cfg", "/api/log_file?name=..%2Fconfig.cfg",
                 "/api/log_file?name=%2Fetc%2Fpasswd", "/api/log_file_download?name=..%5Cconfig.cfg"):
        status, body = request(port, "GET", path)
        assert status == 400 and b"Invalid filename" in body, (path, status, body)

    # Socket.IO: an unknown session, a malformed packet (the session is closed), a client that
    # vanishes in the middle of a long poll.
    status, body = request(port, "GET", "/socket.io/?EIO=4&transport=polling&sid=nosuchsession")
    assert status == 400 and json.loads(body) == {"code": 1, "message": "Session ID unknown"}
    status, body = request(port, "GET", "/socket.io/?EIO=4&transport=polling")
    sid = json.loads(body[1:])["sid"]
    assert request(port, "POST", f"/socket.io/?EIO=4&transport=polling&sid={sid}", body="4{{{not a packet")[0] == 200
    status, body = request(port, "GET", f"/socket.io/?EIO=4&transport=polling&sid={sid}")
    assert status == 400 or body.startswith(b"1"), body
    status, body = request(port, "GET", "/socket.io/?EIO=4&transport=polling")
    sid = json.loads(body[1:])["sid"]
    raw_exchange(port, f"GET /socket.io/?EIO=4&transport=polling&sid={sid} HTTP/1.1\r\nHost: x\r\n\r\n".encode(),
                 read=False)

    # The server still answers and the detection loop still broadcasts.
    assert request(port, "GET", "/api/version")[0] == 200
    results = run_clients(port, ["websocket"], seconds=2)
    assert any(name == "audio_data" for name, _ in results["websocket"]["events"])
    assert station.proc.poll() is None
