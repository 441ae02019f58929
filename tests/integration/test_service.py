"""Running under a service manager: the notify protocol (READY=1, WATCHDOG=1 from the detection
loop, STOPPING=1), the log folder given on the command line, and the exit status a manager
restarts on."""
import signal
import sys
import time
from pathlib import Path

import pytest

from conftest import MINIMAL_SETTINGS, free_port
from test_alerts import send_page_over_udp, write_voice
from test_network_audio import free_udp_port
from web_client import request

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from notify_socket import NotifySocket  # noqa: E402


@pytest.fixture
def notify(tmp_path):
    s = NotifySocket(tmp_path / "notify.sock")
    yield s
    s.close()


def network_settings(udp, port):
    return (MINIMAL_SETTINGS + "input_device_name = UDP Audio Input\nudp_audio_enabled = 1\n"
            f"udp_audio_port = {udp}\nudp_audio_bind_address = 127.0.0.1\n"
            f"gui_remote_access_port = {port}\n")


def test_the_service_manager_hears_ready_a_steady_watchdog_through_a_page_and_stopping(
        station, notify, halvora_binary, tmp_path):
    udp, port = free_udp_port(), free_port()
    station.write_settings(network_settings(udp, port))
    (station.folder / "tones.cfg").write_text(
        "[Tone1]\ndescription = Station 1 All Call\natone = 1000.0\nbtone = 1500.0\n"
        "atonelength = 1.0\nbtonelength = 3.0\nrecord_seconds = 4\nignore_after = 30\n")
    station.env = dict(station.env, NOTIFY_SOCKET=notify.path, WATCHDOG_USEC="2000000")
    station.start()
    notify.wait_for("READY=1")
    ready = notify.times_of("READY=1")[0]
    # Ready means detecting: the network input is already listening.
    assert "UDP Audio Source started successfully" in station.log()
    assert "Service watchdog: the detection loop reports every 1.0 s" in station.log()

    voice = tmp_path / "voice.wav"
    write_voice(voice)
    send_page_over_udp(halvora_binary, udp, voice)
    station.wait_for_log("Station 1 All Call Tone Set Found", timeout=30)
    station.wait_for_log("RECORDING COMPLETE for Alert(1 groups: Station 1 All Call)", timeout=60)
    time.sleep(2)
    assert [p.suffix for p in (station.folder / "audio").iterdir()] == [".mp3"]

    ticks = [t for t in notify.times_of("WATCHDOG=1") if t >= ready]
    assert len(ticks) >= 8, notify.messages
    gaps = [b - a for a, b in zip(ticks, ticks[1:])]
    # Every tick within the watchdog period, the page and its recording included.
    assert max(gaps) < 2.0, gaps
    assert min(gaps) > 0.5, gaps  # paced, not one datagram per cycle

    station.proc.send_signal(signal.SIGTERM)
    notify.wait_for("STOPPING=1", timeout=10)
    assert station.proc.wait(timeout=10) == 0
    stopping = [text for _, text in notify.messages if "STOPPING=1" in text]
    assert stopping == ["STOPPING=1\nSTATUS=Shutting down"]


def test_without_a_watchdog_only_ready_and_stopping_are_sent_and_an_absent_manager_is_no_fault(
        station, notify, tmp_path):
    udp, port = free_udp_port(), free_port()
    station.write_settings(network_settings(udp, port))
    station.env = dict(station.env, NOTIFY_SOCKET=notify.path)
    station.start()
    notify.wait_for("READY=1")
    time.sleep(2)
    assert notify.times_of("WATCHDOG=1") == []
    station.stop()
    time.sleep(0.5)
    assert [text.split("\n")[0] for _, text in notify.messages] == ["READY=1", "STOPPING=1"]

    # A socket nobody listens on: one warning per state, the station runs and stops as usual.
    station.env["NOTIFY_SOCKET"] = str(tmp_path / "nobody.sock")
    station.env["WATCHDOG_USEC"] = "1000000"
    station.start()
    # (The log still holds the first run's lines: wait for this run's own.)
    station.wait_for_log("Could not tell the service manager READY=1: ")
    station.wait_for_log("Could not tell the service manager WATCHDOG=1: ", timeout=10)
    time.sleep(3)
    status, _ = request(port, "GET", "/api/freq")
    assert status == 200
    code, _, _ = station.stop()
    assert code == 0
    log = station.log()
    assert log.count("Could not tell the service manager READY=1: ") == 1
    assert log.count("Could not tell the service manager WATCHDOG=1: ") == 1
    assert log.count("Could not tell the service manager STOPPING=1: ") == 1


def test_a_log_folder_on_the_command_line_takes_the_logs_and_recordings_stay_in_the_working_folder(
        station, halvora_binary, tmp_path):
    udp, port = free_udp_port(), free_port()
    station.write_settings(network_settings(udp, port))
    (station.folder / "audio").mkdir()
    (station.folder / "audio" / "Station 1_2026_12_01_10_00_00.mp3").write_bytes(b"ID3" + b"\0" * 64)
    logs = tmp_path / "var-log" / "halvora"
    station.start("--log-dir", str(logs))
    log_file = logs / "Halvora.log"
    deadline = time.time() + 30
    while "Audio below threshold" not in (log_file.read_text() if log_file.exists() else ""):
        assert time.time() < deadline, station.stdout.name
        time.sleep(0.2)
    assert (logs / "heartbeat.log").exists()
    assert not (station.folder / "logfiles").exists()
    status, body = request(port, "GET", "/api/audio_files")
    assert status == 200 and b"Station 1_2026_12_01_10_00_00.mp3" in body, body
    status, body = request(port, "GET", "/api/log_files")
    assert status == 200 and b"Halvora.log" in body, body
    code, _, _ = station.stop()
    assert code == 0
