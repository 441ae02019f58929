"""A page end to end through the running program: tones, then a voice message, fed through the
PulseAudio null sink and over UDP. The station recognises the tone set, runs its alert command,
records the message (minimum length plus the voice extension), and leaves one MP3 and one WAV
named after the tone set and the detection time, made by the real ffmpeg, and no temporary
file."""
import re
import subprocess
import time
import wave

import numpy as np
import pytest

from conftest import MINIMAL_SETTINGS
from pulse import SINK
from test_network_audio import free_udp_port

RATE = 11025
CHUNK = 2048
BLOCK = CHUNK / RATE
RECORD_SECONDS = 2
RELEASE_TIME = 1
VOICE_SECONDS = 4.0
GAP_SECONDS = 0.6

TONES = f"""[Tone1]
description = Station 1 All Call
atone = 1000.0
btone = 1500.0
atonelength = 1.0
btonelength = 3.0
ignore_after = 30
record_seconds = {RECORD_SECONDS}
release_time = {RELEASE_TIME}
alert_command = echo [d] [wav] > command_tags.txt
"""

NAME = re.compile(r"^Station_1_All_Call_\d{4}(_\d{2}){5}\.(mp3|wav)$")


def write_voice(path):
    """A voice-like message: a short silence, then VOICE_SECONDS of a few low partials whose
    loudness wavers (never below the squelch), then nothing."""
    t = np.arange(int(VOICE_SECONDS * RATE)) / RATE
    partials = np.sin(2 * np.pi * 310 * t) + 0.6 * np.sin(2 * np.pi * 470 * t) + 0.4 * np.sin(2 * np.pi * 730 * t)
    envelope = 0.65 + 0.35 * np.sin(2 * np.pi * 3.0 * t)
    voice = 0.25 * partials / 2.0 * envelope
    samples = np.concatenate([np.zeros(int(GAP_SECONDS * RATE)), voice])
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((samples * 32767).astype("<i2").tobytes())


def make_page(folder, halvora_binary):
    voice = folder / "voice.wav"
    write_voice(voice)
    page = folder / "page.wav"
    subprocess.run([str(halvora_binary.parent / "halvora-send"), "--two-tone", "1000:1.0,1500:3.0",
                    "--message", str(voice), "--lead-in", "1", "--tail", "4", "--write", str(page)],
                   check=True, capture_output=True, timeout=60)
    return voice, page


def send_page_over_udp(halvora_binary, udp, voice, source=None):
    """Plays the page (tones, then the voice message) to the station's UDP input, from the local
    port `source` when given (one feed sending page after page)."""
    sender = subprocess.run([str(halvora_binary.parent / "halvora-send"), "--to", f"127.0.0.1:{udp}",
                             *(["--from", f"127.0.0.1:{source}"] if source else []),
                             "--raw", "--rate", str(RATE), "--two-tone", "1000:1.0,1500:3.0",
                             "--message", str(voice), "--lead-in", "1", "--tail", "4"],
                            capture_output=True, text=True, timeout=60)
    assert sender.returncode == 0, sender.stderr


def expected_recording_seconds():
    """The message, the voice extension and its release time: the wait for voice keeps none of
    the first voice block; then the voice to its end and the quiet blocks that exceed the
    release."""
    quiet_blocks = int(RELEASE_TIME * RATE / CHUNK) + 1
    return VOICE_SECONDS - BLOCK / 2 + quiet_blocks * BLOCK


def check_recording(station):
    station.wait_for_log("Station 1 All Call Tone Set Found", timeout=30)
    station.wait_for_log("RECORDING COMPLETE for Alert(1 groups: Station 1 All Call) at", timeout=60)
    log = station.log()
    assert log.count("starting new alert at") == 1
    assert "Recording ended due to silence" in log

    audio = station.folder / "audio"
    names = sorted(p.name for p in audio.iterdir())
    assert len(names) == 2 and all(NAME.match(n) for n in names), names
    assert names[0][:-4] == names[1][:-4]  # one base name for the MP3 and the WAV
    assert not any(n.startswith("temp_recording_") for n in names)

    with wave.open(str(audio / names[1])) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, RATE)
        frames = w.getnframes()
    assert frames % CHUNK == 0
    assert abs(frames / RATE - expected_recording_seconds()) <= BLOCK, frames / RATE
    assert frames / RATE > RECORD_SECONDS + BLOCK

    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate",
                            "-of", "csv=p=0", str(audio / names[0])], capture_output=True, text=True)
    assert probe.stdout.strip() == f"mp3,{RATE}"

    # The alert command ran with its tags filled: the description and the WAV path.
    deadline = time.time() + 5
    tags = station.folder / "command_tags.txt"
    while not tags.exists() and time.time() < deadline:
        time.sleep(0.1)
    assert tags.read_text().strip() == f"Station 1 All Call ./audio/{names[1]}"


def test_a_page_through_the_sound_card_is_recorded(station, pulse, halvora_binary):
    station.env = pulse.env
    (station.folder / "tones.cfg").write_text(TONES)
    station.write_settings(MINIMAL_SETTINGS + f"input_device_name = pulse - {SINK}.monitor\nkeep_wav = 1\n")
    _, page = make_page(station.folder, halvora_binary)
    station.start()
    station.wait_for_log("Updated ToneConfigDict with 1 tone sets")
    station.wait_for_log("Audio below threshold")
    pulse.play_file(page)
    check_recording(station)
    code, _, _ = station.stop()
    assert code == 0


def test_a_page_over_udp_is_recorded(station, halvora_binary):
    udp = free_udp_port()
    (station.folder / "tones.cfg").write_text(TONES)
    station.write_settings(MINIMAL_SETTINGS + "udp_audio_enabled = 1\ninput_device_name = UDP Audio Input\n"
                           f"udp_audio_bind_address = 127.0.0.1\nudp_audio_port = {udp}\nkeep_wav = 1\n")
    voice, _ = make_page(station.folder, halvora_binary)
    station.start()
    station.wait_for_log("UDP Audio Source started successfully")
    station.wait_for_log("Updated ToneConfigDict with 1 tone sets")
    send_page_over_udp(halvora_binary, udp, voice)
    check_recording(station)
    assert "Using UDP audio source for alert recording: Station 1 All Call" in station.log()
    code, _, _ = station.stop()
    assert code == 0


STACKED_TONES = "".join(f"""[Tone{n}]
description = Station {n}
atone = {a}
btone = {b}
atonelength = 1.0
btonelength = 3.0
ignore_after = 30
record_seconds = {RECORD_SECONDS}
release_time = {RELEASE_TIME}

""" for n, (a, b) in enumerate([(1000.0, 1500.0), (800.0, 1200.0), (2000.0, 2500.0)], start=1))


def test_stacked_pages_share_one_recording_and_a_later_page_starts_another(station, halvora_binary):
    """Station 2 is paged right after Station 1 (4 s between the detections): one alert, one
    recording, a named copy for each. Station 3 comes 12 s after Station 2: an alert of its own."""
    udp = free_udp_port()
    (station.folder / "tones.cfg").write_text(STACKED_TONES)
    station.write_settings(MINIMAL_SETTINGS + "udp_audio_enabled = 1\ninput_device_name = UDP Audio Input\n"
                           f"udp_audio_bind_address = 127.0.0.1\nudp_audio_port = {udp}\n")
    voice = station.folder / "voice.wav"
    write_voice(voice)
    station.start()
    station.wait_for_log("UDP Audio Source started successfully")
    station.wait_for_log("Updated ToneConfigDict with 3 tone sets")
    # One feed sends the three pages (one source port): the station takes one sender at a time.
    send = [str(halvora_binary.parent / "halvora-send"), "--to", f"127.0.0.1:{udp}", "--raw", "--rate", str(RATE),
            "--from", f"127.0.0.1:{free_udp_port()}"]
    first = subprocess.Popen(send + ["--two-tone", "1000:1.0,1500:3.0", "--lead-in", "1"])
    first.wait(timeout=30)
    second = subprocess.Popen(send + ["--two-tone", "800:1.0,1200:3.0", "--message", str(voice), "--tail", "3"])
    second.wait(timeout=30)
    # Station 2 was detected when its B tone ended, 7.6 s before its sender finished (gap, message,
    # tail): Station 3, detected 4 s after its sender starts, comes more than 12 s after Station 2.
    time.sleep(1)
    third = subprocess.run(send + ["--two-tone", "2000:1.0,2500:3.0", "--message", str(voice), "--tail", "3"],
                           capture_output=True, text=True, timeout=60)
    assert third.returncode == 0, third.stderr
    station.wait_for_log("RECORDING COMPLETE for Alert(1 groups: Station 3)", timeout=60)
    log = station.log()
    assert log.count("starting new alert at") == 2, log[-3000:]
    assert "RECORDING COMPLETE for Alert(2 groups: Station 1, Station 2)" in log
    names = sorted(p.name for p in (station.folder / "audio").iterdir())
    assert [n.rsplit("_", 6)[0] for n in names] == ["Station_1", "Station_2", "Station_3"], names
    assert all(n.endswith(".mp3") for n in names)
    code, _, _ = station.stop()
    assert code == 0


def test_a_page_is_played_to_the_output_while_it_is_recorded(station, pulse, halvora_binary):
    """playback_during_record: what is recorded is heard on the configured output (a second
    null sink, whose monitor the test records)."""
    station.env = pulse.env
    subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=playback_sink"], env=pulse.env,
                   check=True, capture_output=True)
    (station.folder / "tones.cfg").write_text(TONES.split("alert_command")[0] + "playback_during_record = 1\n")
    station.write_settings(MINIMAL_SETTINGS + f"input_device_name = pulse - {SINK}.monitor\n"
                           "output_device_name = pulse - playback_sink\n")
    _, page = make_page(station.folder, halvora_binary)
    heard = station.folder / "heard.raw"
    recorder = subprocess.Popen(["parec", "-d", "playback_sink.monitor", "--format=s16le", f"--rate={RATE}",
                                 "--channels=1", "--raw", str(heard)], env=pulse.env)
    try:
        station.start()
        station.wait_for_log("Audio below threshold")
        pulse.play_file(page)
        station.wait_for_log("RECORDING COMPLETE for Alert(1 groups: Station 1 All Call) at", timeout=60)
    finally:
        recorder.terminate()
        recorder.wait(timeout=10)
    assert "Playback during record enabled for Station 1 All Call (output: pulse - playback_sink)" in station.log()
    samples = np.frombuffer(heard.read_bytes(), dtype="<i2").astype(float)
    # The voice (about 4 s at a peak near 8000) came out of the output; the tones did not (they
    # end before the recording proper begins).
    windows = samples[:len(samples) // 1103 * 1103].reshape(-1, 1103)  # 0.1 s each
    loud = np.sqrt((windows ** 2).mean(axis=1)) > 1000
    assert loud.sum() / 10 > VOICE_SECONDS - 1.5, loud.sum() / 10
    spectrum = np.abs(np.fft.rfft(samples))
    freqs = np.fft.rfftfreq(len(samples), 1 / RATE)
    assert freqs[np.argmax(spectrum)] == pytest.approx(310, abs=5)
    code, _, _ = station.stop()
    assert code == 0


def test_a_description_handed_on_to_another_shell_runs_nothing(station, halvora_binary):
    """The description's backquotes would run a command in the shell that the alert command
    starts; the value reaches it without them."""
    udp = free_udp_port()
    tones = (TONES.replace("Station 1 All Call", "A `touch pwned1` B")
             .replace("echo [d] [wav] > command_tags.txt", 'sh -c "echo [d] > out1.txt"'))
    (station.folder / "tones.cfg").write_text(tones)
    station.write_settings(MINIMAL_SETTINGS + "udp_audio_enabled = 1\ninput_device_name = UDP Audio Input\n"
                           f"udp_audio_bind_address = 127.0.0.1\nudp_audio_port = {udp}\n")
    station.start()
    station.wait_for_log("Updated ToneConfigDict with 1 tone sets")
    # The tones alone: the command runs when they are recognised.
    subprocess.run([str(halvora_binary.parent / "halvora-send"), "--to", f"127.0.0.1:{udp}", "--raw",
                    "--rate", str(RATE), "--two-tone", "1000:1.0,1500:3.0", "--lead-in", "1", "--tail", "1"],
                   check=True, capture_output=True, timeout=60)
    station.wait_for_log('Executing alert command: sh -c "echo A touch pwned1 B > out1.txt" '
                         'for A `touch pwned1` B', timeout=30)
    out = station.folder / "out1.txt"
    deadline = time.time() + 5
    while not out.exists() and time.time() < deadline:
        time.sleep(0.1)
    assert out.read_text() == "A touch pwned1 B\n"
    assert not (station.folder / "pwned1").exists()
