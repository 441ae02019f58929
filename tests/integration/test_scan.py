"""Scanning recordings with --scan: the live detector over files, JSON lines out."""
import json
import subprocess

from audio_files import segments, with_noise, write_wav

TONES = """[Tone1]
description = Station 1 All Call
atone = 1000.0
btone = 1500.0
atonelength = 1.0
btonelength = 3.0
ignore_after = 30

[Longtone1]
description = County Longtone
longtone = 1200.0
longtonelength = 6

[FiveTone1]
description = Engine 11234
code = 11234
"""

PAGE = [(0, 2), (1000, 1.0), (1500, 3.0), (0, 3)]


def scan(station, *args):
    result = subprocess.run([str(station.program), "--scan", *args], cwd=station.folder,
                            env=station.env, capture_output=True, text=True, timeout=120)
    lines = [json.loads(l) for l in result.stdout.splitlines()]
    return result, lines


def test_pages_in_clean_and_noisy_audio_are_found_once(station):
    (station.folder / "tones.cfg").write_text(TONES)
    rate = 11025
    page = segments(rate, PAGE + [(1200, 8.0), (0, 2)])
    write_wav(station.folder / "clean.wav", rate, page)
    write_wav(station.folder / "noisy.wav", rate, with_noise(page, 20))
    result, lines = scan(station, "clean.wav", "noisy.wav")
    assert result.returncode == 0, result.stderr
    for name in ("clean.wav", "noisy.wav"):
        found = [(l["kind"], l["description"]) for l in lines if l["file"] == name]
        assert found == [("abTone", "Station 1 All Call"), ("longTone", "County Longtone")], lines
    first = lines[0]
    assert list(first) == ["file", "time_s", "kind", "description"]
    # The B tone ends at 6.0 s; the set matches in the block that completes its pattern.
    assert 5.5 < first["time_s"] <= 6.2
    assert "Scanned clean.wav" in result.stderr


def test_a_page_outside_tolerance_is_not_a_tone_set(station):
    (station.folder / "tones.cfg").write_text(TONES)
    rate = 11025
    off = [(0, 2), (1035, 1.0), (1550, 3.0), (0, 3)]  # 3.5 % and 3.3 % off
    write_wav(station.folder / "off.wav", rate, segments(rate, off))
    result, lines = scan(station, "off.wav")
    assert result.returncode == 0
    assert all(l["kind"] != "abTone" for l in lines), lines


def test_settings_choose_the_channel_and_threshold_and_bad_files_exit_1(station):
    (station.folder / "tones.cfg").write_text(TONES)
    (station.folder / "station.cfg").write_text(
        "[Section1]\naudio_threshold = 1000\ntone_offset = 0.0\nmp3_bitrate = 32k\n"
        "audio_channel = right\nunknown_tone_detection_enabled = 0\n")
    rate = 22050
    page = segments(rate, PAGE)
    write_wav(station.folder / "stereo.wav", rate, [segments(rate, [(0, 9)]), page])
    (station.folder / "broken.wav").write_bytes(b"RIFF not really")
    result, lines = scan(station, "broken.wav", "stereo.wav", "-c", "station.cfg")
    assert result.returncode == 1
    assert "broken.wav" in result.stderr
    assert [l["description"] for l in lines] == ["Station 1 All Call"]
    # A threshold above the page's level hears nothing.
    result, lines = scan(station, "stereo.wav", "-c", "station.cfg", "--threshold", "20000")
    assert result.returncode == 0 and lines == []
    assert not (station.folder / "logfiles").exists()


def test_five_tone_call_with_repeat_tone(station):
    (station.folder / "tones.cfg").write_text(TONES)
    rate = 8000
    ccir = {"1": 1124, "2": 1197, "3": 1275, "4": 1358, "E": 2110}
    call = [(0, 1.0)] + [(ccir[d], 0.1) for d in "1E234"] + [(0, 1.0)]
    write_wav(station.folder / "call.wav", rate, segments(rate, call))
    result, lines = scan(station, "call.wav", "--tone-format", "CCIR1")
    assert result.returncode == 0, result.stderr
    assert [(l["kind"], l["description"]) for l in lines] == [("fivetone", "Engine 11234")]
    # The code completes with the last digit, which ends at 1.5 s.
    assert 1.4 <= lines[0]["time_s"] <= 1.55


def test_a_page_with_a_spoken_message_right_after_is_found_at_every_block_phase(station,
                                                                             halvora_binary):
    """16 pages of 1 s + 3 s at 8000 Hz (the RTP rate), each followed at once by a spoken
    message as loud as the tones and starting 1/16 of a detection block later than the one
    before: each is found once."""
    import wave
    import numpy as np

    # Held back for 5 s after a page, less than the pages are apart.
    (station.folder / "tones.cfg").write_text(TONES.replace("ignore_after = 30\n", ""))
    rate, block = 8000, 2048
    voice = station.folder / "voice.wav"
    subprocess.run(["espeak-ng", "-v", "en", "-w", str(voice),
                    "Engine 5, Medic 2, respond to a structure fire, 1200 North Main Street."],
                   check=True, timeout=60)
    page = station.folder / "page.wav"
    sender = halvora_binary.parent / "halvora-send"
    subprocess.run([str(sender), "--two-tone", "1000:1.0,1500:3.0", "--rate", str(rate),
                    "--amplitude", "0.3", "--message", str(voice), "--write", str(page)],
                   check=True, timeout=60)
    with wave.open(str(page)) as w:
        assert w.getframerate() == rate
        samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(float)
    tone_samples = 4 * rate
    tones_rms = np.sqrt(np.mean(samples[:tone_samples] ** 2))
    message = samples[tone_samples:]
    message *= tones_rms / np.sqrt(np.mean(message[np.abs(message) > 100] ** 2))
    samples = np.concatenate([samples[:tone_samples], message])

    pages = []
    for phase in range(16):
        lead = np.zeros(2 * rate + phase * block // 16)
        pages += [lead, samples, np.zeros(3 * rate)]
    write_wav(station.folder / "phases.wav", rate, np.clip(np.concatenate(pages) / 32767, -1, 1))
    result, lines = scan(station, "phases.wav")
    assert result.returncode == 0, result.stderr
    found = [l["description"] for l in lines if l["kind"] == "abTone"]
    assert found == ["Station 1 All Call"] * 16, lines


def test_pages_under_a_louder_spoken_voice_are_found_and_their_neighbours_are_not(station):
    """A dispatcher keys up over the tones: a spoken voice 6 dB louder than the tones over the
    whole page (from a second before the A tone to a second after the B tone), eight pages at
    8000 and at 11025 Hz, each starting an eighth of a block later than the one before. Each is
    found once; with only the sets 2.5 % off the tones in the tone file, none is."""
    import wave
    import numpy as np

    tones = TONES.replace("ignore_after = 30\n", "")
    neighbours = "".join(
        f"[Tone{n}]\ndescription = Off {a}-{b}\natone = {a}\nbtone = {b}\n"
        "atonelength = 1.0\nbtonelength = 3.0\n\n"
        for n, (a, b) in enumerate([(1025, 1500), (975.6, 1500), (1000, 1537.5), (1000, 1463.4)]))
    (station.folder / "tones.cfg").write_text(tones)
    (station.folder / "neighbours.cfg").write_text(neighbours)
    voice_file = station.folder / "voice.wav"
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", str(voice_file),
                    "Engine 5, Medic 2, Ladder 3, respond to a structure fire at 1200 North Main "
                    "Street, cross street Oak Avenue, smoke showing from the second floor."],
                   check=True, timeout=60)
    with wave.open(str(voice_file)) as w:
        voice_rate = w.getframerate()
        voice = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(float)

    for rate in (8000, 11025):
        talk = np.interp(np.arange(int(len(voice) * rate / voice_rate)) * voice_rate / rate,
                         np.arange(len(voice)), voice)
        page = segments(rate, [(1000, 1.0), (1500, 3.0)], amplitude=0.1)
        before = rate  # the voice starts a second before the tones
        over = talk[:before + len(page) + rate]
        over = over * np.sqrt(np.mean(page ** 2) * 10 ** 0.6 / np.mean(over[before:before + len(page)] ** 2))
        parts = []
        for phase in range(8):
            mix = over.copy()
            mix[before:before + len(page)] += page
            parts += [np.zeros(2 * rate + phase * 2048 // 8), mix, np.zeros(4 * rate)]
        write_wav(station.folder / f"voice_{rate}.wav", rate, np.concatenate(parts))

    result, lines = scan(station, "voice_8000.wav", "voice_11025.wav")
    assert result.returncode == 0, result.stderr
    for rate in (8000, 11025):
        found = [l["description"] for l in lines
                 if l["file"] == f"voice_{rate}.wav" and l["kind"] == "abTone"]
        assert found == ["Station 1 All Call"] * 8, (rate, lines)
    result, lines = scan(station, "voice_8000.wav", "voice_11025.wav", "--tones", "neighbours.cfg")
    assert result.returncode == 0, result.stderr
    assert [l for l in lines if l["kind"] == "abTone"] == []
