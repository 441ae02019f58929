"""Faults a station meets on a bad day, caused for real against the running program: the audio
folder full (a small tmpfs), a flood of audio datagrams that would build a backlog, and the
process stopped for a while. The message is kept, the next page is recognised on time, and
the log says what happened."""
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import MINIMAL_SETTINGS
from test_alerts import RATE, TONES, make_page, send_page_over_udp
from test_network_audio import free_udp_port


def udp_settings(udp, extra=""):
    return (MINIMAL_SETTINGS + "udp_audio_enabled = 1\ninput_device_name = UDP Audio Input\n"
            f"udp_audio_bind_address = 127.0.0.1\nudp_audio_port = {udp}\n" + extra)


def start(station, halvora_binary, extra=""):
    udp = free_udp_port()
    (station.folder / "tones.cfg").write_text(TONES.split("alert_command")[0])
    station.write_settings(udp_settings(udp, extra))
    voice, _ = make_page(station.folder, halvora_binary)
    station.start()
    station.wait_for_log("Updated ToneConfigDict with 1 tone sets")
    return udp, voice


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a small file system needs root")
def test_a_full_audio_folder_keeps_the_recording_in_the_fallback_folder(station, halvora_binary, tmp_path):
    audio = station.folder / "audio"
    audio.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(audio)], check=True)
    try:
        # Nearly full: a few kilobytes left, far less than a recording.
        (audio / "filler.bin").write_bytes(b"\0" * (1024 * 1024 - 16 * 1024))
        (tmp_path / "tmp").mkdir()
        station.env = dict(station.env, TMPDIR=str(tmp_path / "tmp"))
        udp, voice = start(station, halvora_binary)
        station.wait_for_log("MB free for recordings in ./audio/")  # told early, at start-up
        send_page_over_udp(halvora_binary, udp, voice)
        station.wait_for_log("RECORDING COMPLETE for Alert(1 groups: Station 1 All Call) at", timeout=60)
        log = station.log()
        assert re.search(r"Could not write the recording for Station 1 All Call to \./audio/ \(.*\): "
                         r"it is kept in .*/halvora-recordings/", log), log[-3000:]
        kept = list((tmp_path / "tmp" / "halvora-recordings").glob("Station_1_All_Call_*.mp3"))
        assert len(kept) == 1 and kept[0].stat().st_size > 10000
        # Nothing empty or cut short is left where the GUI lists recordings.
        assert sorted(p.name for p in audio.iterdir()) == ["filler.bin"]
        code, _, _ = station.stop()
        assert code == 0
    finally:
        if station.proc and station.proc.poll() is None:
            station.kill()
        subprocess.run(["umount", str(audio)], check=False)


def test_a_flood_of_datagrams_does_not_delay_the_next_page(station, halvora_binary):
    udp, voice = start(station, halvora_binary, "udp_audio_buffer_duration = 2.0\n")
    station.wait_for_log("Audio below threshold")  # the detection loop reads
    # 2000 datagrams of 4000 samples within about three seconds (paced so that the kernel's
    # receive buffer takes them all): twelve minutes of sound, far more than the station can
    # read in real time.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        block = b"\x10\x00" * 4000
        for _ in range(2000):
            s.sendto(block, ("127.0.0.1", udp))
            time.sleep(0.0015)
    started = time.time()
    sender = subprocess.Popen([str(halvora_binary.parent / "halvora-send"), "--to", f"127.0.0.1:{udp}",
                               "--raw", "--rate", str(RATE), "--two-tone", "1000:1.0,1500:3.0",
                               "--message", str(voice), "--lead-in", "1", "--tail", "4"])
    try:
        station.wait_for_log("Station 1 All Call Tone Set Found", timeout=60)
        # The tones end 5 s after the sender starts: found within the buffer's bound of that
        # (the flood alone was 12 minutes of audio).
        assert time.time() - started < 12
    finally:
        sender.wait(timeout=60)
    assert "a reader fell more than 2.0 s behind; dropped its oldest" in station.log()
    station.wait_for_log("RECORDING COMPLETE for Alert(1 groups: Station 1 All Call) at", timeout=60)


def test_a_stopped_process_is_reported_as_a_stall(station, halvora_binary):
    start(station, halvora_binary)
    station.wait_for_log("Audio below threshold")  # the detection loop reads
    time.sleep(1)
    station.proc.send_signal(signal.SIGSTOP)
    time.sleep(3)
    station.proc.send_signal(signal.SIGCONT)
    station.wait_for_log("Detection loop stalled: one cycle took", timeout=10)
    code, _, _ = station.stop()
    assert code == 0
