"""Faults a station meets on a bad day, caused for real against the running program: the audio
folder full (a small tmpfs), a read-only working folder, a tone file cut short and a flood of
audio datagrams that would build a backlog. The message is kept, the next page is recognised on
time, and the log says what happened. (A station stopped while a page arrives:
test_network_backlog_and_pauses.py.)"""
import json
import os
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

from pathlib import Path

from conftest import MINIMAL_SETTINGS, Station, free_port
from test_alerts import RATE, TONES, make_page, send_page_over_udp
from test_network_audio import free_udp_port
from web_client import request, wait_for_gui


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


@pytest.mark.skipif(os.geteuid() != 0, reason="running the program as another user needs root")
def test_a_read_only_audio_folder_and_settings_file_lose_nothing(halvora_binary, quiet_env):
    # The station runs as an ordinary user that may write its log folder and nothing else of
    # its working folder: not the audio folder, not the settings file.
    user = pwd.getpwnam("nobody")
    root = Path(tempfile.mkdtemp(prefix="halvora-read-only-"))
    try:
        root.chmod(0o755)
        folder = root / "station"
        folder.mkdir(mode=0o755)
        (folder / "audio").mkdir(mode=0o755)
        for name in ("logfiles", "home", "tmp"):
            (root / name if name != "logfiles" else folder / name).mkdir(mode=0o700)
            os.chown(root / name if name != "logfiles" else folder / name, user.pw_uid, user.pw_gid)
        station = Station(folder, halvora_binary,
                          dict(quiet_env, HOME=str(root / "home"), XDG_RUNTIME_DIR=str(root / "home"),
                               TMPDIR=str(root / "tmp")))
        station.user = user.pw_uid
        gui = free_port()
        udp, voice = start(station, halvora_binary, f"gui_remote_access_port = {gui}\n")
        settings = (folder / "config.cfg").read_bytes()
        wait_for_gui(station, gui)

        send_page_over_udp(halvora_binary, udp, voice)
        station.wait_for_log("RECORDING COMPLETE for Alert(1 groups: Station 1 All Call) at", timeout=60)
        assert re.search(r"Could not write the recording for Station 1 All Call to \./audio/ \(.*Permission denied.*\): "
                         r"it is kept in .*/halvora-recordings/", station.log()), station.log()[-3000:]
        kept = list((root / "tmp" / "halvora-recordings").glob("Station_1_All_Call_*.mp3"))
        assert len(kept) == 1 and kept[0].stat().st_size > 10000
        assert list((folder / "audio").iterdir()) == []

        # A change that cannot be saved is refused with the reason, and not applied.
        status, answer = request(gui, "POST", "/api/squelch_level", body=json.dumps({"value": 1234}))
        assert status == 500
        assert json.loads(answer)["message"].startswith("could not save config.cfg: ")
        status, answer = request(gui, "GET", "/api/squelch_level")
        assert json.loads(answer)[0] == "1000"  # the squelch in force is the saved one
        assert (folder / "config.cfg").read_bytes() == settings
        code, _, _ = station.stop()
        assert code == 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


def test_a_tone_file_cut_mid_run_is_reported_and_the_rest_still_pages(station, halvora_binary):
    whole = TONES.split("alert_command")[0] + "\n[Tone2]\ndescription = Station 2\natone = 600.0\nbtone = 900.0\n"
    udp = free_udp_port()
    (station.folder / "tones.cfg").write_text(whole)
    station.write_settings(udp_settings(udp, "update_interval = 0.5\n"))  # re-read every 30 s
    voice, _ = make_page(station.folder, halvora_binary)
    station.start()
    station.wait_for_log("Updated ToneConfigDict with 2 tone sets")
    # Cut before the second section, as a copy or an editor stopped halfway would leave it.
    (station.folder / "tones.cfg").write_text(whole[:whole.index("[Tone2]")])
    station.wait_for_log("The tone file now holds 1 tone sets, 2 before: pages of the missing tone sets "
                         "are no longer recognised", timeout=60)
    send_page_over_udp(halvora_binary, udp, voice)
    station.wait_for_log("RECORDING COMPLETE for Alert(1 groups: Station 1 All Call) at", timeout=60)
    # Emptied: no tone set is left, and the log says so.
    (station.folder / "tones.cfg").write_text("")
    station.wait_for_log("The tone file now holds 0 tone sets, 1 before", timeout=60)
    code, _, _ = station.stop()
    assert code == 0


def test_a_flood_of_datagrams_does_not_delay_the_next_page(station, halvora_binary):
    udp, voice = start(station, halvora_binary, "udp_audio_buffer_duration = 2.0\n")
    station.wait_for_log("Audio below threshold")  # the detection loop reads
    # 2000 datagrams of 4000 samples within about three seconds (paced so that the kernel's
    # receive buffer takes them all): twelve minutes of sound, far more than the station can
    # read in real time. The page follows from the same sender (source address and port), the
    # one the station has taken.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        source = s.getsockname()[1]
        block = b"\x10\x00" * 4000
        for _ in range(2000):
            s.sendto(block, ("127.0.0.1", udp))
            time.sleep(0.0015)
    started = time.time()
    sender = subprocess.Popen([str(halvora_binary.parent / "halvora-send"), "--to", f"127.0.0.1:{udp}",
                               "--from", f"127.0.0.1:{source}",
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
