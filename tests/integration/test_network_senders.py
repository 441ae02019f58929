"""The network input takes audio from one sender at a time, through the running program with real
UDP sockets on loopback: a flood of silence from fifty source ports during a page, senders that
udp_audio_allowed_senders leaves out, and a second sender on the RTP console port while the
radio port carries a page."""
import json
import socket
import subprocess
import threading
import time
import wave

from conftest import MINIMAL_SETTINGS, free_port
from test_alerts import BLOCK, RATE, TONES, expected_recording_seconds, write_voice
from test_network_audio import free_udp_port
from web_client import request, wait_for_gui

PAGE = ["--two-tone", "1000:1.0,1500:3.0"]
FOUND = "Station 1 All Call Tone Set Found"


def status_of(port):
    code, answer = request(port, "GET", "/api/udp_audio_status")
    assert code == 200
    return json.loads(answer)


class Flood:
    """`per_second` datagrams a second of `payload`, from `count` sockets of `address` in turn,
    to 127.0.0.1:`port`, until stopped."""

    def __init__(self, port, payload, count=50, per_second=100, address="127.0.0.1"):
        self.sockets = []
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((address, 0))
            self.sockets.append(s)
        self.ports = [s.getsockname()[1] for s in self.sockets]
        self.port, self.payload, self.interval = port, payload, 1.0 / per_second
        self.sent = 0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        due = time.monotonic()
        while self.running:
            self.sockets[self.sent % len(self.sockets)].sendto(self.payload, ("127.0.0.1", self.port))
            self.sent += 1
            due += self.interval
            time.sleep(max(0.0, due - time.monotonic()))

    def stop(self):
        self.running = False
        self.thread.join()
        for s in self.sockets:
            s.close()


def start_station(station, extra):
    gui = free_port()
    (station.folder / "tones.cfg").write_text(TONES.split("alert_command")[0])
    station.write_settings(MINIMAL_SETTINGS + f"gui_remote_access_port = {gui}\nudp_audio_enabled = 1\n"
                           "udp_audio_bind_address = 127.0.0.1\n" + extra)
    station.start()
    wait_for_gui(station, gui)
    station.wait_for_log("Updated ToneConfigDict with 1 tone sets")
    return gui


def halvora_send(halvora_binary, *args):
    return subprocess.Popen([str(halvora_binary.parent / "halvora-send"), *args],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def lines_with(log, text):
    return [line for line in log.splitlines() if text in line]


def test_a_page_is_heard_through_a_flood_of_silence_from_fifty_other_source_ports(station, halvora_binary):
    udp = free_udp_port()
    gui = start_station(station, f"input_device_name = UDP Audio Input\nudp_audio_port = {udp}\nkeep_wav = 1\n")
    voice = station.folder / "voice.wav"
    write_voice(voice)
    source = free_udp_port()
    sender = halvora_send(halvora_binary, "--to", f"127.0.0.1:{udp}", "--from", f"127.0.0.1:{source}", "--raw",
                          "--rate", str(RATE), *PAGE, "--message", str(voice), "--lead-in", "1", "--tail", "4")
    station.wait_for_log(f"Network audio: taking audio from 127.0.0.1:{source}", timeout=10)
    # 100 datagrams a second of 4000 samples of silence each: 36 times the audio the station
    # reads, from fifty ports, through the tones, the message and the tail.
    flood = Flood(udp, bytes(8000))
    try:
        time.sleep(1)
        assert status_of(gui)["senders"] == f"127.0.0.1:{source}"
        assert sender.wait(timeout=60) == 0, sender.stderr.read()
    finally:
        flood.stop()
    station.wait_for_log("RECORDING COMPLETE for Alert(1 groups: Station 1 All Call) at", timeout=60)

    # The whole message was recorded: none of the flood reached the buffers.
    [wav] = [p for p in (station.folder / "audio").iterdir() if p.suffix == ".wav"]
    with wave.open(str(wav)) as w:
        seconds = w.getnframes() / RATE
    assert abs(seconds - expected_recording_seconds()) <= BLOCK, seconds
    log = station.log()
    assert log.count(FOUND) == 1
    assert "dropped its oldest" not in log
    # Each ignored sender is named once (the test lasts well under a minute), not per datagram.
    for port in flood.ports:
        named = lines_with(log, f"Network audio: ignoring 127.0.0.1:{port} while 127.0.0.1:{source} is sending")
        assert len(named) == 1, (port, named)
        assert "WARNING" in named[0] and "reported at most once a minute" in named[0]
    st = status_of(gui)
    assert flood.sent / 2 < st["packets_ignored"] <= flood.sent, (st, flood.sent)
    code, _, _ = station.stop()
    assert code == 0


def test_only_senders_in_the_allow_list_are_heard(station, halvora_binary):
    udp, listed = free_udp_port(), free_udp_port()
    gui = start_station(station, f"input_device_name = UDP Audio Input\nudp_audio_port = {udp}\n"
                                 f"udp_audio_allowed_senders = 127.0.0.3, 127.0.0.1:{listed}\n")
    station.wait_for_log("Network audio: taking audio only from the senders in udp_audio_allowed_senders: "
                         f"127.0.0.3, 127.0.0.1:{listed}")
    page = ["--to", f"127.0.0.1:{udp}", "--raw", "--rate", str(RATE), *PAGE, "--lead-in", "0.5"]

    # The listed address from another port, and another address: neither is heard.
    unlisted = halvora_send(halvora_binary, *page)
    other_host = Flood(udp, bytes(440), count=1, per_second=50, address="127.0.0.2")
    try:
        assert unlisted.wait(timeout=60) == 0, unlisted.stderr.read()
    finally:
        other_host.stop()
    time.sleep(1)
    st = status_of(gui)
    assert st["packets_received"] == 0 and st["packets_ignored"] > 100, st
    log = station.log()
    assert FOUND not in log
    not_listed = lines_with(log, "which is not in udp_audio_allowed_senders")
    assert len(not_listed) == 2, not_listed
    assert any(f"ignoring 127.0.0.2:{other_host.ports[0]}," in line for line in not_listed)

    heard = halvora_send(halvora_binary, *page, "--from", f"127.0.0.1:{listed}")
    assert heard.wait(timeout=60) == 0, heard.stderr.read()
    station.wait_for_log(FOUND, timeout=20)
    assert f"Network audio: taking audio from 127.0.0.1:{listed}" in station.log()
    code, _, _ = station.stop()
    assert code == 0


def test_a_second_sender_on_the_rtp_console_port_does_not_mute_the_radio(station, halvora_binary):
    console, radio = free_udp_port(), free_udp_port()
    start_station(station, f"input_device_name = RTP via UDP\nrtp_console_port = {console}\n"
                           f"rtp_radio_port = {radio}\n")
    station.wait_for_log("UDP Audio Source started successfully")
    sender = halvora_send(halvora_binary, "--to", f"127.0.0.1:{radio}", "--rtp", "--snr", "15", *PAGE,
                          "--lead-in", "1", "--tail", "2")
    station.wait_for_log(f"RTP port {radio} (radio): taking audio from 127.0.0.1:", timeout=10)
    # Another machine sends a packet of mu-law silence to the console port every 0.3 s: were it
    # taken, the console would be active throughout and the radio's packets dropped.
    silent_rtp = bytes([0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9]) + b"\xff" * 160
    stranger = Flood(console, silent_rtp, count=1, per_second=1 / 0.3, address="127.0.0.2")
    try:
        assert sender.wait(timeout=60) == 0, sender.stderr.read()
        station.wait_for_log(FOUND, timeout=20)
    finally:
        stranger.stop()
    log = station.log()
    assert log.count(FOUND) == 1
    ignored = lines_with(log, f"RTP port {console} (console): ignoring 127.0.0.2:{stranger.ports[0]}: "
                              "the other RTP port takes audio from 127.0.0.1")
    assert len(ignored) == 1 and "WARNING" in ignored[0], ignored
    assert f"RTP port {console} (console): taking audio" not in log
    code, _, _ = station.stop()
    assert code == 0
