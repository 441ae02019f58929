"""Network audio input of the running program: the routes that watch, configure, start and
stop the source, and pages sent over UDP as raw PCM and as RTP."""
import json
import socket
import subprocess
import time

import pytest

from conftest import MINIMAL_SETTINGS, free_port
from pulse import SINK
from web_client import request, wait_for_gui


def post(port, path, body):
    status, answer = request(port, "POST", path, body=json.dumps(body))
    assert status == 200, answer
    return json.loads(answer)


def status_of(port):
    status, answer = request(port, "GET", "/api/udp_audio_status")
    assert status == 200
    return json.loads(answer)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_the_operator_configures_starts_and_stops_network_input(station, pulse):
    station.env = pulse.env
    gui = free_port()
    udp = free_udp_port()
    station.write_settings(MINIMAL_SETTINGS + f"gui_remote_access_port = {gui}\n"
                           f"input_device_name = pulse - {SINK}.monitor\n")
    station.start()
    wait_for_gui(station, gui)

    # Sound-card mode: the source is off and every figure is 0.
    st = status_of(gui)
    assert (st["status"], st["enabled"], st["packets_received"], st["active"]) == ("disabled", False, 0, False)
    assert post(gui, "/api/udp_audio_control", {"action": "stop"}) == \
        {"status": "info", "message": "UDP audio source not running"}

    # A bad value changes nothing after it; the fields before it keep their new values.
    answer = post(gui, "/api/udp_audio_settings", {"port": "four thousand"})
    assert answer["status"] == "error" and answer["message"].startswith("Failed to update UDP audio settings: ")
    answer = post(gui, "/api/udp_audio_settings", {"console_port": 5004, "radio_port": "x"})
    assert answer["status"] == "error"
    assert status_of(gui)["console_port"] == 5004
    assert post(gui, "/api/udp_audio_settings", {"port": udp, "bind_address": "127.0.0.1", "sample_rate": 11025}) == \
        {"status": "success", "message": "UDP audio settings updated"}
    assert f"udp_audio_port = {udp}" not in (station.folder / "config.cfg").read_text()  # saved at start

    assert post(gui, "/api/udp_audio_control", {"action": "start"}) == \
        {"status": "success", "message": f"UDP audio source started on port {udp}"}
    assert f"udp_audio_port = {udp}" in (station.folder / "config.cfg").read_text()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        for _ in range(20):
            sender.sendto(b"\x00\x10" * 160, ("127.0.0.1", udp))
        sender.sendto(b"\x01" * 321, ("127.0.0.1", udp))
        # The detection loop subscribes once the source carries audio.
        deadline = time.time() + 5
        while status_of(gui)["subscribers"] == 0 and time.time() < deadline:
            sender.sendto(b"\x00\x10" * 160, ("127.0.0.1", udp))
            time.sleep(0.02)
    st = status_of(gui)
    assert (st["status"], st["protocol"], st["enabled"], st["active"]) == ("running", "raw", True, True)
    assert st["subscribers"] == 1
    assert st["packets_received"] > 21 and st["packets_dropped"] == 1
    assert st["max_queue_size"] == 22050

    assert post(gui, "/api/udp_audio_control", {"action": "stop"}) == \
        {"status": "success", "message": "UDP audio source stopped"}
    assert post(gui, "/api/udp_audio_control", {"action": "stop"}) == \
        {"status": "info", "message": "UDP audio source already stopped"}
    assert status_of(gui)["status"] == "stopped"
    assert post(gui, "/api/udp_audio_control", {"action": "pause"}) == \
        {"status": "error", "message": 'Invalid action. Use "start" or "stop"'}
    # A port that cannot be bound: the error reaches the page, the settings file is not written.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind(("127.0.0.1", 0))
        taken = holder.getsockname()[1]
        assert post(gui, "/api/udp_audio_settings", {"port": taken})["status"] == "success"
        answer = post(gui, "/api/udp_audio_control", {"action": "start"})
    assert answer["status"] == "error" and answer["message"].startswith("Failed to start UDP audio source: ")
    assert f"udp_audio_port = {taken}" not in (station.folder / "config.cfg").read_text()
    assert station.proc.poll() is None


@pytest.mark.parametrize("device, protocol_args", [
    ("UDP Audio Input", ["--raw", "--rate", "11025"]),
    ("RTP via UDP", ["--rtp", "--snr", "15"]),
])
def test_a_page_sent_over_the_network_is_recognised(station, halvora_binary, device, protocol_args):
    from test_scan import TONES
    udp = free_udp_port()
    port_key = "rtp_console_port" if device == "RTP via UDP" else "udp_audio_port"
    (station.folder / "tones.cfg").write_text(TONES)
    station.write_settings(MINIMAL_SETTINGS + f"udp_audio_enabled = 1\ninput_device_name = {device}\n"
                           f"udp_audio_bind_address = 127.0.0.1\n{port_key} = {udp}\n")
    station.start()
    station.wait_for_log("UDP Audio Source started successfully")
    station.wait_for_log("Updated ToneConfigDict with 3 tone sets")
    sender = subprocess.run([str(halvora_binary.parent / "halvora-send"), "--to", f"127.0.0.1:{udp}",
                             *protocol_args, "--two-tone", "1000:1.0,1500:3.0", "--lead-in", "1", "--tail", "2"],
                            capture_output=True, text=True, timeout=60)
    assert sender.returncode == 0, sender.stderr
    station.wait_for_log("Station 1 All Call Tone Set Found", timeout=20)
    time.sleep(1)
    assert station.log().count("Station 1 All Call Tone Set Found") == 1
    code, _, _ = station.stop()
    assert code == 0


@pytest.mark.parametrize("device, port_key, bad", [
    ("UDP Audio Input", "udp_audio_port", b"\x01\x02\x03"),  # not whole 16-bit samples
    ("RTP via UDP", "rtp_console_port", b"\x80\x00\x01"),     # shorter than an RTP header
])
def test_a_flood_of_bad_datagrams_is_dropped_and_logged_sparingly(station, device, port_key, bad):
    gui = free_port()
    udp = free_udp_port()
    station.write_settings(MINIMAL_SETTINGS + f"gui_remote_access_port = {gui}\nudp_audio_enabled = 1\n"
                           f"input_device_name = {device}\nudp_audio_bind_address = 127.0.0.1\n"
                           f"{port_key} = {udp}\n")
    station.start()
    wait_for_gui(station, gui)
    station.wait_for_log("UDP Audio Source started successfully")
    count = 400
    # Longer than the receive buffer: cut off by it, so not audio (an RTP header, then PCMU bytes).
    oversized = b"\x80\x00\x00\x01" + b"\x00" * 8 + b"\xff" * 9988
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        for i in range(count):
            sender.sendto(bad, ("127.0.0.1", udp))
            if i % 50 == 0:
                time.sleep(0.01)
        sender.sendto(oversized, ("127.0.0.1", udp))
    deadline = time.time() + 10
    while status_of(gui)["packets_dropped"] < count + 1 and time.time() < deadline:
        time.sleep(0.1)
    assert status_of(gui)["packets_dropped"] == count + 1
    log = station.log()
    errors = [line for line in log.splitlines() if "Error processing" in line]
    assert 1 <= len(errors) <= 2, errors
    assert station.proc.poll() is None
