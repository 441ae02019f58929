"""Talking to the running program's web server: plain HTTP requests, waiting for the server,
and running the Node scenarios of tests/web (the official Socket.IO client, the browser)."""
import http.client
import json
import shutil
import subprocess
import time
from pathlib import Path

from conftest import MINIMAL_SETTINGS, free_port

WEB_TESTS = Path(__file__).resolve().parent.parent / "web"


def send_json(conn, method, path, body=None, headers=None, cookie=None):
    """One request on `conn` with a JSON body and the cookie; (status, header list, body)."""
    try:
        all_headers = {"Content-Type": "application/json"} if body is not None else {}
        if cookie:
            all_headers["Cookie"] = cookie
        all_headers.update(headers or {})
        conn.request(method, path, body=None if body is None else json.dumps(body), headers=all_headers)
        resp = conn.getresponse()
        return resp.status, resp.getheaders(), resp.read()
    finally:
        conn.close()


def request(port, method, path, body=None, host="127.0.0.1", headers=None, timeout=10):
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        all_headers = {"Content-Type": "application/json"} if body is not None else {}
        all_headers.update(headers or {})
        conn.request(method, path, body=body, headers=all_headers)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def wait_for_gui(station, port, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        assert station.proc.poll() is None, station.log()[-4000:]
        try:
            status, _ = request(port, "GET", "/api/version")
            if status == 200:
                return port
        except OSError:
            time.sleep(0.2)
    raise AssertionError("the web server did not answer")


def start_with_built_gui(station, halvora_binary, extra=""):
    """Starts the station with the GUI pages of the build beside the program; returns the port."""
    port = free_port()
    shutil.copytree(halvora_binary.parent / "gui", station.folder / "gui")
    station.write_settings(MINIMAL_SETTINGS + f"gui_remote_access_port = {port}\n" + extra)
    station.start()
    return wait_for_gui(station, port)


def node(script, *args, env=None, prefix=()):
    """Starts a Node script of tests/web; its stdout is a pipe of JSON lines. `prefix` runs it
    elsewhere (for example on a LAN peer: LanPeer.command())."""
    assert (WEB_TESTS / "node_modules").is_dir(), \
        "run scripts/install-deps.sh to install the test JavaScript packages"
    return subprocess.Popen([*prefix, "node", str(WEB_TESTS / script), *map(str, args)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def scenario(script, port, artefacts, *args, timeout=180):
    """Runs a browser scenario to its end and returns its result object."""
    proc = node(script, f"http://127.0.0.1:{port}", artefacts, *args)
    out, err = proc.communicate(timeout=timeout)
    assert proc.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])
