"""Start-up without any audio device, the web port probe, and shutdown by signal."""
import json
import re
import signal
import socket
import time

from conftest import MINIMAL_SETTINGS, free_port
from test_network_audio import free_udp_port
from web_client import request


def listening_socket(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen()
    return s


def test_without_audio_devices_it_falls_back_to_network_input_and_runs(station):
    port = free_port()
    # The configured port and the next one are taken: the third one is used.
    taken = []
    for p in (port, port + 1):
        taken.append(listening_socket(p))
    udp = free_udp_port()
    settings = station.write_settings(MINIMAL_SETTINGS + f"gui_remote_access_port = {port}\n"
                                      f"udp_audio_port = {udp}\nudp_audio_bind_address = 127.0.0.1\n"
                                      "; a hand-written remark\nstation_colour = red\n")
    station.start()
    try:
        station.wait_for_log("Defaulting to network audio ingress.")
        station.wait_for_log("UDP audio input selected")
        time.sleep(1.0)
        assert station.proc.poll() is None, "the program must keep running"
        log = station.log()
        assert "Audio device error" in log
        assert ("Halvora had trouble finding or accessing an audio device on your system.  "
                "Defaulting to network audio ingress.") in log
        assert "Network audio ingress enabled from configuration (UDP/RTP input device)" in log
        # And it listens there: audio sent to the network input is heard.
        station.wait_for_log("UDP Audio Source started successfully")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for _ in range(60):
                s.sendto(b"\x00\x40" * 441, ("127.0.0.1", udp))
                time.sleep(0.02)
        status, body = request(port + 2, "GET", "/api/udp_audio_status")
        assert status == 200 and json.loads(body)["packets_received"] >= 60, body
        moves = re.findall(r"Desired port was in use, trying port (\d+) instead", log)
        assert moves == [str(port + 1), str(port + 2)]

        text = settings.read_text()
        assert "udp_audio_enabled = 1\n" in text
        assert "input_device_index = None\n" in text
        assert "output_device_index = None\n" in text
        assert "station_colour = red\n" in text
        assert "hand-written remark" not in text
        # The chosen port reaches the file only with a later save.
        assert f"gui_remote_access_port = {port}\n" in text
        heartbeat = station.folder / "logfiles" / "heartbeat.log"
        assert abs(float(heartbeat.read_text()) - time.time()) < 30

        code, _, _ = station.stop(signal.SIGTERM)
        assert code == 0
        assert "Shutting down gracefully..." in station.log()
    finally:
        for s in taken:
            s.close()


def test_interrupt_ends_the_program_with_status_0(station):
    station.write_settings(MINIMAL_SETTINGS)
    station.start()
    station.wait_for_log("UDP audio input selected")
    code, _, _ = station.stop(signal.SIGINT)
    assert code == 0


def test_log_lines_have_the_documented_form(station):
    station.write_settings(MINIMAL_SETTINGS)
    station.start()
    station.wait_for_log("Instance ID: ")
    station.stop()
    lines = [l for l in station.log().splitlines() if " - Halvora - " in l]
    assert lines
    pattern = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - Halvora - "
                         r"(DEBUG|INFO|WARNING|ERROR|CRITICAL) - [\w.]+\.(cpp|hpp):\d+ - ")
    assert all(pattern.match(l) for l in lines), [l for l in lines if not pattern.match(l)][:3]
    assert "Halvora Version: 77a" in station.log()
    assert "Logging initialized at level: INFO" in station.log()
