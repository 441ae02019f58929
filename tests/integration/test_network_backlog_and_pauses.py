"""The network input over time, against the running program. A station stopped (SIGSTOP, as a
busy or swapping computer is) while a page arrives over UDP or RTP works through what the
socket kept as soon as it goes on: the page is recognised and its whole message recorded, at
the default settings. A feed that sends nothing for a while is heard as silence of that length,
so a message that follows is recorded where it was spoken."""
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time
import wave
from pathlib import Path

import numpy as np
import pytest

from conftest import MINIMAL_SETTINGS, Station
from test_alerts import RELEASE_TIME, TONES, VOICE_SECONDS, make_page
from test_network_audio import free_udp_port

SEND = "halvora-send"
PROTOCOLS = {
    "UDP Audio Input": ("udp_audio_port", ["--raw", "--rate", "11025"], 11025),
    "RTP via UDP": ("rtp_console_port", ["--rtp"], 8000),
}


def start_station(station, halvora_binary, device, tones=TONES.split("alert_command")[0], extra=""):
    port_key, _, _ = PROTOCOLS[device]
    udp = free_udp_port()
    (station.folder / "tones.cfg").write_text(tones)
    station.write_settings(MINIMAL_SETTINGS + f"udp_audio_enabled = 1\ninput_device_name = {device}\n"
                           f"udp_audio_bind_address = 127.0.0.1\n{port_key} = {udp}\nkeep_wav = 1\n" + extra)
    station.start()
    station.wait_for_log("Updated ToneConfigDict with 1 tone sets")
    station.wait_for_log("Audio below threshold")  # the detection loop reads
    return udp


def sender(halvora_binary, device, udp, *page):
    protocol_args = PROTOCOLS[device][1]
    return subprocess.Popen([str(halvora_binary.parent / SEND), "--to", f"127.0.0.1:{udp}", *protocol_args, *page],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def loud_stretches(path, threshold=1000, piece_s=0.05):
    """The WAV's rate, length in seconds and the (start, end) seconds of every stretch whose
    20 ms pieces peak above `threshold`, in order."""
    with wave.open(str(path)) as w:
        rate = w.getframerate()
        data = np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(float)
    piece = int(rate * piece_s)
    loud = [np.max(np.abs(data[i * piece:(i + 1) * piece])) > threshold for i in range(len(data) // piece)]
    stretches, start = [], None
    for i, on in enumerate(loud + [False]):
        if on and start is None:
            start = i
        if not on and start is not None:
            stretches.append((start * piece_s, i * piece_s))
            start = None
    return rate, len(data) / rate, stretches


def the_wav(station):
    wavs = [p for p in (station.folder / "audio").iterdir() if p.suffix == ".wav"]
    assert len(wavs) == 1, wavs
    return wavs[0]


@pytest.mark.parametrize("device", PROTOCOLS)
@pytest.mark.parametrize("stop_seconds", [8, 25])
def test_a_page_sent_while_the_station_is_stopped_is_recognised_with_its_whole_message(
        station, halvora_binary, device, stop_seconds):
    udp = start_station(station, halvora_binary, device)
    voice, _ = make_page(station.folder, halvora_binary)
    # Lead-in 1 s, A tone 1 s, B tone 3 s, the message (0.6 s of silence, 4 s of voice), then
    # silence for as long as the stop: the feed goes on all the while.
    send = sender(halvora_binary, device, udp, "--two-tone", "1000:1.0,1500:3.0", "--message", str(voice),
                  "--lead-in", "1", "--tail", str(stop_seconds))
    try:
        time.sleep(2.5)  # half a second into the B tone
        station.proc.send_signal(signal.SIGSTOP)
        time.sleep(stop_seconds)
        station.proc.send_signal(signal.SIGCONT)
        station.wait_for_log("Station 1 All Call Tone Set Found", timeout=10)
    finally:
        station.proc.send_signal(signal.SIGCONT)
        assert send.wait(timeout=60) == 0, send.stderr.read()
    station.wait_for_log("RECORDING COMPLETE for Alert(1 groups: Station 1 All Call) at", timeout=60)
    log = station.log()
    assert "Detection loop stalled: one cycle took" in log
    assert "fell more than" not in log  # nothing was dropped
    assert "Recording ended due to silence" in log

    rate, seconds, stretches = loud_stretches(the_wav(station))
    assert rate == PROTOCOLS[device][2]
    block = 2048 / rate
    # The whole message, without a gap: from the block after the one that ended the wait for
    # voice to its end, then the quiet blocks that exceed the release time. Nothing of the tone:
    # a recording that starts late judges the tone's end by the blocks it reads.
    assert len(stretches) == 1, stretches
    start, end = stretches[0]
    assert VOICE_SECONDS - block - 0.1 <= end - start <= VOICE_SECONDS + 0.1, stretches
    expected = VOICE_SECONDS - block / 2 + (int(RELEASE_TIME / block) + 1) * block
    assert abs(seconds - expected) <= block, (seconds, expected)
    code, _, _ = station.stop()
    assert code == 0


def test_a_five_tone_call_sent_while_the_station_is_stopped_is_decoded(station, halvora_binary):
    # Its tones last 33 ms each: read from the backlog far faster than real time, they are timed
    # by the audio.
    tones = "[FiveTone1]\ndescription = Engine 11234\ncode = 11234\n"
    udp = start_station(station, halvora_binary, "UDP Audio Input", tones=tones)
    station.proc.send_signal(signal.SIGSTOP)
    try:
        send = sender(halvora_binary, "UDP Audio Input", udp, "--five-tone", "11234", "--lead-in", "1", "--tail", "2")
        assert send.wait(timeout=60) == 0, send.stderr.read()
    finally:
        station.proc.send_signal(signal.SIGCONT)
    station.wait_for_log("Five-tone set match found: Engine 11234", timeout=10)
    code, _, _ = station.stop()
    assert code == 0


def test_a_stop_longer_than_the_buffer_drops_the_oldest_audio_and_the_station_goes_on(station, halvora_binary):
    udp = start_station(station, halvora_binary, "UDP Audio Input", extra="udp_audio_buffer_duration = 3\n")
    # A faint tone, below the squelch, all the while.
    send = sender(halvora_binary, "UDP Audio Input", udp, "--long-tone", "800:14", "--amplitude", "0.01")
    try:
        time.sleep(1)
        station.proc.send_signal(signal.SIGSTOP)
        time.sleep(8)
        station.proc.send_signal(signal.SIGCONT)
        station.wait_for_log("Network audio: a reader fell more than 3.0 s behind; dropped its oldest", timeout=10)
        station.wait_for_log("Audio time set to the wall clock: it was", timeout=10)
    finally:
        station.proc.send_signal(signal.SIGCONT)
        send.wait(timeout=60)
    code, _, _ = station.stop()
    assert code == 0


@pytest.mark.parametrize("pause", [3, 8])
def test_a_message_after_a_pause_in_the_feed_is_recorded_where_it_was_spoken(station, halvora_binary, pause):
    record_seconds = 15
    tones = TONES.split("alert_command")[0].replace("record_seconds = 2", f"record_seconds = {record_seconds}") \
        .replace(f"release_time = {RELEASE_TIME}", "release_time = 0")
    udp = start_station(station, halvora_binary, "UDP Audio Input", tones=tones)
    # A 6 s message whose pitch wanders as a voice's does (a steady one would be a long tone).
    voice = station.folder / "message.wav"
    t = np.arange(int(6.0 * 11025)) / 11025
    phase = 2 * np.pi * np.cumsum(300 + 120 * np.sin(2 * np.pi * 0.7 * t)) / 11025
    message = 0.25 * (np.sin(phase) + 0.6 * np.sin(2 * phase)) / 1.6
    with wave.open(str(voice), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(11025)
        w.writeframes((message * 32767).astype("<i2").tobytes())
    # The tones, then nothing at all for `pause` seconds, then a 6 s message and 2 s of silence;
    # then the feed stops.
    send = sender(halvora_binary, "UDP Audio Input", udp, "--two-tone", "1000:1.0,1500:3.0",
                  "--pause", str(pause), "--message", str(voice), "--lead-in", "1", "--tail", "2")
    assert send.wait(timeout=60) == 0, send.stderr.read()
    station.wait_for_log("RECORDING COMPLETE for Alert(1 groups: Station 1 All Call) at", timeout=60)
    log = station.log()
    assert "Station 1 All Call Tone Set Found" in log

    rate, seconds, stretches = loud_stretches(the_wav(station))
    block = 2048 / rate
    # It lasts its time: the record length and one block (no voice extension).
    assert abs(seconds - (record_seconds + block)) <= block, seconds
    # The recording begins after the tone's last blocks (up to three after the one in which it
    # was recognised) and 13 blocks of silence (the wait for voice, which counts silence over
    # the network fourfold): the message, `pause` seconds after the tones, is there, whole.
    assert len(stretches) == 1, stretches
    start, end = stretches[0]
    assert pause - 16 * block <= start <= pause - 13 * block + 0.05, (pause, stretches)
    # Whole: 6 s is a little over 120 pieces, so it touches up to 122 of them.
    assert 5.9 <= end - start <= 6.1 + 1e-6 or end >= seconds - 0.1, stretches
    code, _, _ = station.stop()
    assert code == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="running the program as another user needs root")
def test_a_receive_buffer_the_system_will_not_grant_is_reported_once(halvora_binary, quiet_env):
    # An ordinary user may not pass net.core.rmem_max. A minute of 48 kHz stereo needs more
    # than this computer's limit allows (the test needs a limit below 7 MB).
    with open("/proc/sys/net/core/rmem_max") as f:
        if int(f.read()) * 2 >= 60 * (2 * 192000 + 51200):
            pytest.skip("net.core.rmem_max is large enough to grant it")
    user = pwd.getpwnam("nobody")
    root = Path(tempfile.mkdtemp(prefix="halvora-buffer-"))
    try:
        root.chmod(0o755)
        folder = root / "station"
        folder.mkdir()
        os.chown(folder, user.pw_uid, user.pw_gid)
        station = Station(folder, halvora_binary, dict(quiet_env, HOME=str(folder), XDG_RUNTIME_DIR=str(folder)))
        station.user = user.pw_uid
        (folder / "tones.cfg").write_text(TONES.split("alert_command")[0])
        station.write_settings(MINIMAL_SETTINGS + "udp_audio_enabled = 1\ninput_device_name = UDP Audio Input\n"
                               f"udp_audio_bind_address = 127.0.0.1\nudp_audio_port = {free_udp_port()}\n"
                               "audio_sample_rate = 48000\naudio_channel = left\nudp_audio_buffer_duration = 60\n")
        for path in folder.iterdir():
            os.chown(path, user.pw_uid, user.pw_gid)
        station.start()
        station.wait_for_log("UDP Audio Source started successfully")
        lines = [l for l in station.log().splitlines() if "Network audio: the system grants a receive buffer of" in l]
        assert len(lines) == 1, lines
        assert " WARNING " in lines[0] and "udp_audio_buffer_duration (60 s)" in lines[0], lines[0]
        assert "sysctl -w net.core.rmem_max=" in lines[0]
        code, _, _ = station.stop()
        assert code == 0
    finally:
        shutil.rmtree(root, ignore_errors=True)
