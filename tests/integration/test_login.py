"""Login for remote access to the web GUI, through the running program: the station is reached
over this computer's own non-loopback address, or from a LAN peer (lan_peer.py), so that it sees a
remote client."""
import base64
import http.client
import json
import os
import pty
import re
import select
import socket
import stat
import subprocess
import time

from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import MINIMAL_SETTINGS, free_port
from lan_peer import PeerClient
from web_client import node, request, send_json, start_with_built_gui, wait_for_gui

PASSWORD = "engine 51 rolls"
HTML = "text/html,application/xhtml+xml,*/*;q=0.8"


def non_loopback_ipv4():
    try:
        out = subprocess.run(["ip", "-4", "-o", "addr"], capture_output=True, text=True, timeout=10).stdout
    except OSError:
        out = ""
    for address in re.findall(r"\binet (\d+\.\d+\.\d+\.\d+)/", out):
        if not address.startswith("127."):
            return address
    try:  # no `ip`: the address a datagram to a documentation network would leave from
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("192.0.2.1", 9))
            address = s.getsockname()[0]
            return None if address.startswith("127.") or address == "0.0.0.0" else address
    except OSError:
        return None


class Client:
    """A remote browser: requests to the station's non-loopback address with its cookie."""

    def __init__(self, host, port):
        self.host, self.port, self.cookie = host, port, None

    def send(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=30)
        return send_json(conn, method, path, body, headers, self.cookie)

    def login(self, password):
        status, headers, body = self.send("POST", "/api/login", {"password": password})
        return status, dict(headers), json.loads(body)

    def websocket_status_line(self):
        """The first line of the answer to a Socket.IO WebSocket handshake ("" when closed unanswered)."""
        key = base64.b64encode(os.urandom(16)).decode()
        text = (f"GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: {self.host}:{self.port}\r\n"
                f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                f"Sec-WebSocket-Version: 13\r\n" + (f"Cookie: {self.cookie}\r\n" if self.cookie else "") + "\r\n")
        data = b""
        with socket.create_connection((self.host, self.port), timeout=10) as s:
            s.sendall(text.encode())
            try:
                while b"\r\n" not in data:
                    chunk = s.recv(1024)
                    if not chunk:
                        break
                    data += chunk
            except (socket.timeout, ConnectionResetError):
                pass
        return data.split(b"\r\n", 1)[0].decode(errors="replace")


def status_of(client, method, path, **kw):
    return client.send(method, path, **kw)[0]


def start_remote_station(station):
    port = free_port()
    station.write_settings(MINIMAL_SETTINGS + f"gui_remote_access_port = {port}\nallow_remote_access = 1\n")
    gui = station.folder / "gui"
    gui.mkdir()
    (gui / "index.html").write_text("<html><body>Halvora test page</body></html>")
    (gui / "login.html").write_text("<html><body>Login page</body></html>")
    station.start()
    return wait_for_gui(station, port)


def start_protected_station(station):
    """A station reachable from other computers, its GUI password set before it starts."""
    result = station.run("--set-gui-password", input=PASSWORD + "\n")
    assert result.returncode == 0, result.stderr
    return start_remote_station(station)


def test_remote_clients_log_in_and_loopback_needs_nothing(station):
    host = non_loopback_ipv4()
    if host is None:
        pytest.skip("this computer has no non-loopback IPv4 address to reach the station as a remote client")
    port = start_remote_station(station)
    remote = Client(host, port)
    station.wait_for_log("no GUI password is set")
    # The log says where the GUI is, on this computer and for the others.
    log = station.log()
    assert f"Web GUI on this computer: http://127.0.0.1:{port}/" in log
    assert re.search(rf"Web GUI from other computers \(after logging in\): .*http://{re.escape(host)}:{port}/", log)

    # Without a password every remote request is refused, with the way to set one.
    for path, accept in (("/api/version", "*/*"), ("/login.html", HTML)):
        status, _, body = remote.send("GET", path, headers={"Accept": accept})
        assert status == 403 and b"--set-gui-password" in body, (path, status, body)

    # Set from this computer on the command line (standard input is no terminal here).
    result = station.run("--set-gui-password", input=PASSWORD + "\n")
    assert result.returncode == 0, result.stderr
    stored = station.folder / "gui_password"
    assert stat.S_IMODE(stored.stat().st_mode) == 0o600
    assert PASSWORD not in stored.read_text() and PASSWORD not in result.stdout + result.stderr

    # Without a session: routes answer 401, pages redirect, Socket.IO is refused on both transports.
    status, _, body = remote.send("GET", "/api/version")
    assert (status, json.loads(body)) == (401, {"error": "Login required"})
    status, headers, _ = remote.send("GET", "/listAudio.html?x=1", headers={"Accept": HTML})
    assert status == 302 and dict(headers)["Location"] == "/login.html?next=/listAudio.html%3Fx%3D1"
    assert status_of(remote, "GET", "/audio/x.mp3") == 401
    assert status_of(remote, "GET", "/socket.io/?EIO=4&transport=polling") == 401
    assert " 101 " not in remote.websocket_status_line()
    assert status_of(remote, "POST", "/api/exit", body={}) == 401
    status, _, body = remote.send("GET", "/login.html", headers={"Accept": HTML})
    assert status == 200 and b"Login page" in body
    status, _, body = remote.send("GET", "/api/login_status")
    assert json.loads(body) == {"logged_in": False, "remote": True, "password_set": True}

    # A wrong password, then a quick retry (even with the right one) that must wait.
    status, _, answer = remote.login("wrong password")
    assert (status, answer) == (401, {"status": "error", "message": "Wrong password"})
    status, headers, _ = remote.login(PASSWORD)
    assert status == 429 and int(headers["Retry-After"]) >= 1
    deadline = time.time() + 30
    while (result := remote.login(PASSWORD))[0] == 429 and time.time() < deadline:
        time.sleep(0.2)
    status, headers, answer = result
    assert (status, answer) == (200, {"status": "success"})
    cookie = headers["Set-Cookie"]
    attributes = {a.strip().split("=")[0] for a in cookie.split(";")[1:]}
    assert {"HttpOnly", "SameSite", "Path"} <= attributes and "SameSite=Strict" in cookie and "Path=/" in cookie
    remote.cookie = cookie.split(";")[0]
    assert re.fullmatch(r"halvora_session=[0-9a-f]{64}", remote.cookie)

    # The session opens the routes, the pages and Socket.IO.
    status, _, body = remote.send("GET", "/api/version")
    assert status == 200 and json.loads(body)["version"] == "77a"
    status, _, body = remote.send("GET", "/", headers={"Accept": HTML})
    assert status == 200 and b"Halvora test page" in body
    status, _, body = remote.send("GET", "/socket.io/?EIO=4&transport=polling")
    assert status == 200 and body.startswith(b"0{"), body
    assert " 101 " in remote.websocket_status_line()
    status, _, body = remote.send("GET", "/api/login_status")
    assert json.loads(body) == {"logged_in": True, "remote": True, "password_set": True}
    # The password is set only from this computer, even with a session.
    assert status_of(remote, "POST", "/api/gui_password", body={"password": "from far away"}) == 403

    # Logout ends the session and clears the cookie.
    status, headers, _ = remote.send("POST", "/api/logout", body={})
    assert status == 200 and "Max-Age=0" in dict(headers)["Set-Cookie"]
    assert status_of(remote, "GET", "/api/version") == 401
    assert " 101 " not in remote.websocket_status_line()

    # Loopback needs nothing, and sets the password from the settings page's route; a new
    # password ends every session.
    assert request(port, "GET", "/api/version")[0] == 200
    assert request(port, "GET", "/", headers={"Accept": HTML})[0] == 200
    assert json.loads(request(port, "GET", "/api/login_status")[1])["remote"] is False
    status, headers, _ = remote.login(PASSWORD)  # a fresh session, which the change below ends
    assert status == 200
    remote.cookie = headers["Set-Cookie"].split(";")[0]
    assert status_of(remote, "GET", "/api/version") == 200
    for body, expected in (({"password": ""}, 400), ({"password": "short"}, 400), ({}, 400),
                           ({"password": "a new password"}, 200)):
        assert request(port, "POST", "/api/gui_password", body=json.dumps(body))[0] == expected, body
    assert status_of(remote, "GET", "/api/version") == 401
    remote.cookie = None
    assert remote.login("a new password")[0] == 200

    log = station.log()
    assert "Failed GUI login from " + host in log
    assert PASSWORD not in log and "a new password" not in log
    station.stop()


@pytest.mark.parametrize("args, stdin, code", [
    (["--set-gui-password"], "", 1),
    (["--set-gui-password"], "seven77\n", 1),
    (["--set-gui-password", "--scan", "x.wav"], PASSWORD + "\n", 2),
    (["--set-gui-password", "extra"], PASSWORD + "\n", 2),
])
def test_set_gui_password_refusals(station, args, stdin, code):
    result = station.run(*args, input=stdin)
    assert result.returncode == code, result.stderr
    assert not (station.folder / "gui_password").exists()


def test_set_gui_password_on_a_terminal_refuses_a_short_password_before_asking_again(station):
    controller, terminal = pty.openpty()
    said = b""

    def read_until(text, timeout=30):
        nonlocal said
        deadline = time.monotonic() + timeout
        while text not in said and time.monotonic() < deadline:
            ready, _, _ = select.select([controller], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(controller, 4096)
                except OSError:  # the program has ended and closed its side
                    return
                if not chunk:
                    return
                said += chunk

    try:
        proc = subprocess.Popen([str(station.program), "--set-gui-password"], cwd=station.folder, env=station.env,
                                stdin=terminal, stdout=terminal, stderr=terminal)
        os.close(terminal)
        terminal = None
        # Typed once the prompt is there (the program turns echo off first, dropping earlier input).
        read_until(b"New GUI password: ")
        os.write(controller, b"seven77\n")
        assert proc.wait(timeout=30) == 1
        read_until(b"nothing changed.")
    finally:
        os.close(controller)
        if terminal is not None:
            os.close(terminal)
    text = said.decode(errors="replace")
    assert "New GUI password: " in text and "Repeat" not in text, text
    assert "nothing changed." in text and "seven77" not in text, text
    assert not (station.folder / "gui_password").exists()


def wait_for_count(station, text, count, timeout=30):
    deadline = time.time() + timeout
    while station.log().count(text) < count:
        assert time.time() < deadline, f"{text!r} not logged {count} times; log:\n{station.log()[-3000:]}"
        time.sleep(0.1)


def test_the_end_of_a_login_ends_its_live_connections(station, lan_peer):
    port = start_protected_station(station)
    operator = PeerClient(lan_peer, port, lan_peer.addresses[0])
    url = f"http://{lan_peer.station_address}:{port}"
    connected = 0

    def clients(*transports, local=()):
        """The official Socket.IO client on the peer with the operator's cookie (ended by the
        server, or after 30 s), and on this computer for a few seconds."""
        nonlocal connected
        env = dict(os.environ, COOKIE=operator.cookie)
        procs = [node("socket_client.js", url, t, 30, env=env, prefix=lan_peer.command()) for t in transports]
        procs += [node("socket_client.js", f"http://127.0.0.1:{port}", t, 5) for t in local]
        connected += len(procs)
        wait_for_count(station, "Client connected", connected)
        return procs

    def results(procs):
        answers = []
        for proc in procs:
            out, err = proc.communicate(timeout=30)
            assert proc.returncode == 0, err
            answers.append(json.loads(out))
        return answers

    # Log out: the session's live connections on both transports end, this computer's stays.
    assert operator.login(PASSWORD)[0] == 200
    procs = clients("websocket", "polling", local=["websocket"])
    assert operator.send("POST", "/api/logout", body={})[0] == 200
    websocket, polling, local = results(procs)
    # The server says so (its disconnect packet: the client does not come back by itself). A
    # poll that was not waiting at that moment finds its session gone instead.
    assert websocket["connected"] and websocket["disconnect"] == "io server disconnect", websocket
    assert polling["connected"] and polling["disconnect"] in ("io server disconnect", "transport error"), polling
    assert local["connected"] and local["disconnect"] is None and local["events"], local

    # A new password set on the station's computer while the station runs ends every login at once.
    operator.cookie = None
    assert operator.login(PASSWORD)[0] == 200
    procs = clients("websocket")
    assert operator.send("GET", "/api/version")[0] == 200
    result = station.run("--set-gui-password", input="a new password\n")
    assert result.returncode == 0, result.stderr
    [websocket] = results(procs)
    assert websocket["connected"] and websocket["disconnect"] == "io server disconnect", websocket
    status, _, body = operator.send("GET", "/api/version")
    assert (status, json.loads(body)) == (401, {"error": "Login required"})
    assert operator.login("a new password")[0] == 200


def peak_memory(pid):
    """The process's peak resident memory in bytes (VmHWM)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def test_parallel_wrong_logins_check_one_password_at_a_time(station, lan_peer):
    port = start_protected_station(station)
    before = peak_memory(station.proc.pid)
    # Twenty computers at once (so that no per-address delay holds any of them back).
    clients = [PeerClient(lan_peer, port, address) for address in lan_peer.addresses[:20]]
    connections = [client.open() for client in clients]
    with ThreadPoolExecutor(len(clients)) as pool:
        answers = list(pool.map(lambda pair: pair[0].login("wrong password", conn=pair[1]),
                                zip(clients, connections)))
    statuses = sorted(status for status, _, _ in answers)
    assert set(statuses) <= {401, 429} and 401 in statuses, statuses
    # Each Argon2id check holds 64 MiB: one at a time stays below 64 + 32 MiB more than the station
    # needed before; two at once would be 128 MiB.
    growth = peak_memory(station.proc.pid) - before
    assert growth < 96 * 2**20, f"peak memory grew by {growth / 2**20:.0f} MiB"

    # The right password still opens the GUI, from a computer that just tried a wrong one once it
    # has waited the delay it is told.
    operator = clients[0]
    deadline = time.time() + 30
    while (answer := operator.login(PASSWORD))[0] == 429 and time.time() < deadline:
        time.sleep(int(answer[1]["Retry-After"]))
    assert answer[0] == 200, answer
    assert operator.send("GET", "/api/version")[0] == 200


def test_an_open_page_goes_to_the_login_page_when_the_password_changes(station, lan_peer, halvora_binary,
                                                                       artefacts):
    assert station.run("--set-gui-password", input=PASSWORD + "\n").returncode == 0
    port = start_with_built_gui(station, halvora_binary, "allow_remote_access = 1\n")
    browser = node("browser_login.js", f"http://{lan_peer.station_address}:{port}", artefacts, PASSWORD,
                   prefix=lan_peer.command())
    try:
        first = browser.stdout.readline()
        assert json.loads(first or "{}").get("phase") == "live", browser.stderr.read()
        assert station.run("--set-gui-password", input="a new password\n").returncode == 0
        out, err = browser.communicate(timeout=60)
    finally:
        browser.kill()
    assert browser.returncode == 0, err
    assert json.loads(out.strip().splitlines()[-1])["url"].endswith("/login.html?next=%2F")
