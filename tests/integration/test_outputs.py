"""Webhooks: pages and recordings sent by halvora-send reach real HTTPS receivers (a test CA in
the station's cacert.pem), signed, filtered, retried after a refusal, never held up by a dead
target; outputs.cfg is read again when it changes."""
import hashlib
import hmac
import http.server
import json
import re
import shutil
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import free_port
from mail_server import make_test_ca, mail_settings
from test_alerts import send_page_over_udp, write_voice
from test_mail import mail_server  # noqa: F401  (the fixture)
from test_network_audio import free_udp_port
from test_service import network_settings
from web_client import request

SECRET = "correct horse battery staple"
TONES = """[Tone1]
description = Station 1 All Call
atone = 1000.0
btone = 1500.0
atonelength = 1.0
btonelength = 3.0
record_seconds = 4
ignore_after = 30

[Longtone1]
description = County Fire Longtone
longtone = 1200.0
longtonelength = 6
record_seconds = 4
ignore_after = 30
"""


class WebhookReceiver:
    """HTTPS on loopback: keeps every request (arrival time, path, headers, body) and answers each
    path with the statuses a test queued for it, then 200."""

    def __init__(self, folder):
        self.ca, cert, key = make_test_ca(folder)
        self.requests = []
        self.statuses = {}
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                receiver.requests.append((time.time(), self.path, dict(self.headers), body))
                queued = receiver.statuses.get(self.path, [])
                status = queued.pop(0) if queued else 200
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.port = free_port()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def events(self, path):
        """The events that reached `path` (each request's JSON)."""
        return [json.loads(body) for _, p, _, body in list(self.requests) if p == path]

    def wait_for(self, path, kind, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for arrived, p, headers, body in list(self.requests):
                if p == path and json.loads(body)["event"] == kind:
                    return arrived, headers, body
            time.sleep(0.05)
        raise AssertionError(f"no {kind} event at {path} within {timeout} s: {self.requests}")

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def receiver(tmp_path):
    r = WebhookReceiver(tmp_path / "ca")
    yield r
    r.stop()


def start_station(station, receiver, outputs, tmp_path):
    udp, port = free_udp_port(), free_port()
    station.write_settings(network_settings(udp, port) + "instance_id = Engine 7\n")
    (station.folder / "tones.cfg").write_text(TONES)
    (station.folder / "outputs.cfg").write_text(outputs)
    shutil.copy(receiver.ca, station.folder / "cacert.pem")
    # The certificate-bundle download at start-up goes to a dead proxy: the test CA stays.
    station.env = dict(station.env, https_proxy="http://127.0.0.1:9", HTTPS_PROXY="http://127.0.0.1:9",
                       no_proxy="127.0.0.1,localhost", NO_PROXY="127.0.0.1,localhost")
    station.start()
    station.wait_for_log("UDP Audio Source started successfully")
    voice = tmp_path / "voice.wav"
    write_voice(voice)
    return udp, voice


def check_signature(headers, body):
    timestamp = headers["X-Halvora-Timestamp"]
    assert abs(int(timestamp) - time.time()) < 60
    expected = hmac.new(SECRET.encode(), timestamp.encode() + b"." + body, hashlib.sha256).hexdigest()
    assert headers["X-Halvora-Signature"] == f"sha256={expected}"


def test_pages_and_recordings_reach_the_webhooks_that_want_them_signed_and_retried(
        station, receiver, halvora_binary, tmp_path):
    udp, voice = start_station(station, receiver, f"""[Outputs]
gui_address = http://station4.example:8080/

[Webhook board]
url = {receiver.url("/board?key=k1")}
secret = {SECRET}

[Webhook station 2 only]
url = {receiver.url("/station2")}
tone_sets = Station 2 All Call
events = page
""", tmp_path)
    station.wait_for_log("Outputs: outputs.cfg read, 2 webhook(s)")
    # The board refuses the first delivery: it comes again 2 s later.
    receiver.statuses["/board?key=k1"] = [503]

    sent = time.time()
    send_page_over_udp(halvora_binary, udp, voice)
    station.wait_for_log("Station 1 All Call Tone Set Found", timeout=30)
    arrived, headers, body = receiver.wait_for("/board?key=k1", "page")
    check_signature(headers, body)
    assert headers["X-Halvora-Event"] == "page"
    assert headers["Content-Type"] == "application/json"
    page = json.loads(body)
    assert page["version"] == 1 and page["instance_id"] == "Engine 7"
    assert page["tone_set"] == "Station 1 All Call" and page["kind"] == "two_tone"
    assert page["frequencies"] == [1000.0, 1500.0] and page["unknown"] is False
    # Heard during the tones (sent in real time) and posted at once.
    assert sent + 4 < page["unix_time"] < sent + 6
    assert arrived - page["unix_time"] < 1

    _, headers, body = receiver.wait_for("/board?key=k1", "recording", timeout=60)
    check_signature(headers, body)
    recording = json.loads(body)
    [name] = [p.name for p in (station.folder / "audio").iterdir()]
    assert recording["files"] == [name]
    assert recording["urls"] == [f"http://station4.example:8080/audio/{name}"]
    assert recording["tone_sets"] == ["Station 1 All Call"] and 4 <= recording["duration_s"] < 30
    time.sleep(1)
    board = [(t, json.loads(body)) for t, p, _, body in receiver.requests if p == "/board?key=k1"]
    assert [e["event"] for _, e in board] == ["page", "page", "recording"]
    assert board[0][1] == board[1][1]  # the refused event again, 2 s later
    assert 2 <= board[1][0] - board[0][0] < 3
    assert receiver.events("/station2") == []
    log = station.log()
    assert "Webhook board: page event attempt 1 failed (HTTP 503); trying again in 2 s" in log
    assert "Webhook board: page event delivered (HTTP 200, attempt 2)" in log
    assert "k1" not in log  # the address (and any token in it) is never logged


def test_a_dead_webhook_delays_nothing_and_a_changed_file_is_read_again(
        station, receiver, halvora_binary, tmp_path):
    # A target that takes the connection and never answers, one that refuses every attempt, and
    # one whose certificate the station does not trust.
    untrusted = WebhookReceiver(tmp_path / "other-ca")
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen()
    udp, voice = start_station(station, receiver, f"""[Webhook silent]
url = https://127.0.0.1:{silent.getsockname()[1]}/hook

[Webhook refusing]
url = {receiver.url("/refusing")}

[Webhook good]
url = {receiver.url("/good")}

[Webhook untrusted]
url = {untrusted.url("/hook")}
""", tmp_path)
    receiver.statuses["/refusing"] = [500, 500, 500, 404]
    try:
        send_page_over_udp(halvora_binary, udp, voice)
        station.wait_for_log("Station 1 All Call Tone Set Found", timeout=30)
        arrived, _, body = receiver.wait_for("/good", "page")
        assert arrived - json.loads(body)["unix_time"] < 1
        station.wait_for_log("RECORDING COMPLETE", timeout=60)
        receiver.wait_for("/good", "recording", timeout=10)
        station.wait_for_log("Webhook refusing: page event not delivered: HTTP 500", timeout=20)
        station.wait_for_log("Webhook untrusted: page event not delivered: ", timeout=20)
        assert untrusted.requests == []
        assert "X-Halvora-Signature" not in receiver.requests[-1][2]

        # A new file: the next page goes to the new target only.
        (station.folder / "outputs.cfg").write_text(
            f"[Webhook new]\nurl = {receiver.url('/new')}\nevents = page\n")
        station.wait_for_log("Outputs: outputs.cfg read, 1 webhook(s)", timeout=10)
        # A broken file: logged, and the outputs in use stay.
        (station.folder / "outputs.cfg").write_text("[Webhook new]\nurl = http://plain.example/\n")
        station.wait_for_log("Error in outputs config: [Webhook new] url must be an https:// address", timeout=10)
        good_before = len(receiver.events("/good"))
        subprocess.run([str(halvora_binary.parent / "halvora-send"), "--to", f"127.0.0.1:{udp}",
                        "--long-tone", "1200:8", "--lead-in", "0.5"], check=True, capture_output=True)
        _, _, body = receiver.wait_for("/new", "page", timeout=30)
        assert json.loads(body)["tone_set"] == "County Fire Longtone"
        assert json.loads(body)["kind"] == "long_tone"
        time.sleep(1)
        assert len(receiver.events("/good")) == good_before
    finally:
        silent.close()
        untrusted.stop()


class Feed:
    """A network feed in real time: 20 ms datagrams of faint noise (never digital silence, below
    the squelch), or of a steady tone; stopped and started by the test."""

    def __init__(self, port):
        import numpy as np
        self.port = port
        rng = np.random.default_rng(1)
        self.noise = (rng.normal(0, 60, 220)).astype("<i2").tobytes()
        self.kind = None
        self.np = np
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def play(self, kind):
        """None (no packets), "noise", "zeros" (packets of digital silence) or a frequency in Hz."""
        self.kind = kind

    def _run(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        n = 0
        while self.running:
            kind = self.kind
            if kind == "noise":
                sock.sendto(self.noise, ("127.0.0.1", self.port))
            elif kind == "zeros":
                sock.sendto(bytes(440), ("127.0.0.1", self.port))
            elif kind is not None:
                t = (n * 220 + self.np.arange(220)) / 11025
                sock.sendto((8000 * self.np.sin(2 * self.np.pi * kind * t)).astype("<i2").tobytes(),
                            ("127.0.0.1", self.port))
            n += 1
            time.sleep(0.02)
        sock.close()

    def stop(self):
        self.running = False
        self.thread.join()


def write_watched_station(station, receiver, mail_server, settings, tones, no_audio_seconds, stuck_tone_seconds):
    """Writes a station whose health events go to the receiver's /board and whose administrator's
    e-mail goes to the mail server: `settings` with the mail server's, the tone file and the
    outputs; the receiver's CA trusted, no proxy."""
    station.write_settings(settings + mail_settings(mail_server, mail_server.starttls_port, "STARTTLS"))
    (station.folder / "tones.cfg").write_text(tones)
    (station.folder / "outputs.cfg").write_text(f"""[Outputs]
admin_email = chief@example.org
no_audio_seconds = {no_audio_seconds}
stuck_tone_seconds = {stuck_tone_seconds}

[Webhook board]
url = {receiver.url("/board")}
events = health
""")
    shutil.copy(receiver.ca, station.folder / "cacert.pem")
    station.env = dict(station.env, SSL_CERT_FILE=str(mail_server.ca), https_proxy="http://127.0.0.1:9",
                       HTTPS_PROXY="http://127.0.0.1:9", no_proxy="127.0.0.1,localhost", NO_PROXY="127.0.0.1,localhost")


def test_a_feed_that_stops_or_carries_one_tone_on_and_on_is_reported_once_each_way(
        station, receiver, mail_server, tmp_path):
    udp, port = free_udp_port(), free_port()
    write_watched_station(station, receiver, mail_server, network_settings(udp, port) + "instance_id = Engine 7\n",
                          TONES, no_audio_seconds=3, stuck_tone_seconds=8)
    feed = Feed(udp)
    try:
        feed.play("noise")
        station.start()
        station.wait_for_log("Outputs: outputs.cfg read, 1 webhook(s), health e-mails to chief@example.org")
        time.sleep(4)
        assert "Audio fault" not in station.log()
        assert json.loads(request(port, "GET", "/api/audio_health")[1])["state"] == "ok"

        # The feed stops: one fault after 3 s, one e-mail, one event, the banner's state.
        feed.play(None)
        stopped = time.time()
        station.wait_for_log("Audio fault: no audio packets for 3 s", timeout=10)
        assert 3 <= time.time() - stopped < 5
        [mail] = mail_server.wait_for(1, timeout=30)
        assert mail["To"] == "chief@example.org"
        assert mail["Subject"] == "Engine 7 Halvora audio fault: no audio packets for 3 s"
        health = json.loads(request(port, "GET", "/api/audio_health")[1])
        assert health["state"] == "fault" and health["reason"] == "no audio packets for 3 s"
        _, _, body = receiver.wait_for("/board", "health")
        assert json.loads(body)["state"] == "fault"
        time.sleep(5)  # still no packets: no second message

        # It comes back: healthy again after 5 s of audio.
        feed.play("noise")
        station.wait_for_log("Audio is healthy again: audio is back", timeout=15)
        messages = mail_server.wait_for(2, timeout=30)
        assert messages[1]["Subject"] == "Engine 7 Halvora audio back: audio is back"

        # A feed that sends silence (a gateway whose squelch is closed) is alive.
        feed.play("zeros")
        time.sleep(5)
        assert station.log().count("Audio fault") == 1

        # A carrier that never ends: one fault after 8 s, and ok once it is gone.
        feed.play(700)
        station.wait_for_log("Hz tone held for 8 s (stuck transmitter or open squelch?)", timeout=20)
        assert re.search(r"Audio fault: a (69\d|70\d) Hz tone held for 8 s", station.log())
        feed.play("noise")
        station.wait_for_log("Audio is healthy again: the held tone has ended", timeout=10)
        messages = mail_server.wait_for(4, timeout=30)
        assert re.fullmatch(r"Engine 7 Halvora audio fault: a (69\d|70\d) Hz tone held for 8 s "
                            r"\(stuck transmitter or open squelch\?\)", messages[2]["Subject"]), messages[2]["Subject"]
        time.sleep(2)
        events = [json.loads(b) for _, p, _, b in receiver.requests if p == "/board"]
        assert [(e["event"], e["state"]) for e in events] == [
            ("health", "fault"), ("health", "ok"), ("health", "fault"), ("health", "ok")]
        log = station.log()
        assert log.count("Audio fault") == 2 and log.count("Audio is healthy again") == 2
        assert json.loads(request(port, "GET", "/api/audio_health")[1])["state"] == "ok"
    finally:
        feed.stop()


def test_an_operator_edits_the_outputs_in_the_gui_and_never_sees_a_secret(station, halvora_binary, artefacts):
    from web_client import scenario, wait_for_gui
    port = free_port()
    station.write_settings(network_settings(free_udp_port(), port))
    (station.folder / "outputs.cfg").write_text(
        f"[Outputs]\nadmin_email = chief@example.org\n\n[Webhook board]\nurl = https://board.example.org/h\n"
        f"secret = {SECRET}\ntone_sets = Station 1 All Call\n\n"
        "[MQTT]\nhost = broker.invalid\nusername = station\npassword = mqtt-pass-word\n")
    shutil.copytree(halvora_binary.parent / "gui", station.folder / "gui")
    station.start()
    wait_for_gui(station, port)
    r = scenario("browser_outputs.js", port, artefacts)
    # The refused save is the one answer that is not 2xx.
    assert r["errors"] == ["console: Failed to load resource: the server responded with a status of 400 (Bad Request)"]
    assert r["shownSecret"] == "********" and r["shownPassword"] == "********"
    assert SECRET not in r["html"] and "mqtt-pass-word" not in r["html"]
    assert r["refused"] == "Not saved: [Webhook chat] url must be an https:// address"
    assert r["saved"] == "Saved. The outputs are in use."
    assert r["secretsAfter"] == ["********", "********"]

    text = (station.folder / "outputs.cfg").read_text()
    assert "admin_email = duty@example.org" in text
    assert f"secret = {SECRET}" in text and "secret = new chat secret" in text
    assert "password = mqtt-pass-word" in text
    assert "[Webhook chat]\nurl = https://chat.example.org/hook\nsecret = new chat secret\nevents = page, health\n" in text
    assert oct((station.folder / "outputs.cfg").stat().st_mode & 0o777) == "0o600"
    station.wait_for_log("Outputs: outputs.cfg read, 2 webhook(s), MQTT broker.invalid:1883, health e-mails to duty@example.org")
    assert SECRET not in station.log() and "new chat secret" not in station.log()
    status, body = request(port, "GET", "/api/outputs")
    assert SECRET.encode() not in body and b"mqtt-pass-word" not in body


def test_the_outputs_route_refuses_more_webhooks_than_a_station_sends_to(station):
    from web_client import wait_for_gui
    port = free_port()
    station.write_settings(network_settings(free_udp_port(), port))
    stored = "[Webhook board]\nurl = https://board.example.org/h\n"
    (station.folder / "outputs.cfg").write_text(stored)
    station.start()
    wait_for_gui(station, port)

    def form(count):
        return json.dumps({"webhooks": [{"name": f"hook {i}", "url": f"https://hooks.example.org/{i}",
                                         "events": ["page"]} for i in range(1, count + 1)]})

    for count in (17, 10000):
        status, body = request(port, "POST", "/api/outputs", form(count))
        assert (status, json.loads(body)) == (400, {"error": f"at most 16 webhooks, not {count}"})
    assert (station.folder / "outputs.cfg").read_text() == stored
    status, body = request(port, "POST", "/api/outputs", form(16))
    assert status == 200, body
    station.wait_for_log("Outputs: outputs.cfg read, 16 webhook(s)")


def test_a_sound_card_that_gives_only_digital_silence_is_reported_and_its_return_too(station, pulse, tmp_path):
    from conftest import MINIMAL_SETTINGS
    from pulse import SINK
    station.env = pulse.env
    station.write_settings(MINIMAL_SETTINGS + f"input_device_name = pulse - {SINK}.monitor\n")
    (station.folder / "outputs.cfg").write_text("[Outputs]\nno_audio_seconds = 3\nstuck_tone_seconds = 0\n")
    # Nothing plays into the sink: its monitor gives samples of exactly zero.
    station.start()
    station.wait_for_log("Audio fault: only digital silence or read errors for 3 s", timeout=30)
    pulse.play_tone(440, seconds=30, volume=0.01)  # faint, below the squelch, but audio
    station.wait_for_log("Audio is healthy again: audio is back", timeout=20)
    pulse.stop_players()
    time.sleep(1)
    log = station.log()
    assert log.count("Audio fault") == 1 and log.count("Audio is healthy again") == 1
    code, _, _ = station.stop()
    assert code == 0
