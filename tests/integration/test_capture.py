"""Capture from a sound card: a PulseAudio null sink's monitor through PortAudio."""
import json
import re
import signal
import time

from conftest import MINIMAL_SETTINGS
from pulse import SINK

LEVEL_EVENT = re.compile(r"Event audio_data: (\{.*\})")


def levels_since(station, offset):
    return [json.loads(m.group(1))["audio_level"] for m in LEVEL_EVENT.finditer(station.log()[offset:])]


def wait_for_levels(station, offset, predicate, count=5, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        levels = levels_since(station, offset)
        if sum(1 for l in levels if predicate(l)) >= count:
            return levels
        assert station.proc.poll() is None, station.log()[-3000:]
        time.sleep(0.2)
    raise AssertionError(f"levels not seen: {levels_since(station, offset)[-20:]}")


def test_captures_the_sink_monitor_and_survives_the_sound_server(station, pulse):
    station.env = pulse.env
    settings = station.write_settings(
        MINIMAL_SETTINGS + f"input_device_name = pulse - {SINK}.monitor\nlog_level = DEBUG\n")
    pulse.play_tone(1000)
    station.start()
    station.wait_for_log("Found input device by name: 'pulse - station_sink.monitor'")

    # A 1000 Hz tone at half scale peaks near 16384.
    wait_for_levels(station, 0, lambda l: 15500 <= l <= 17200)
    assert "udp_audio_enabled = 0" in settings.read_text()

    # The sound server goes away: warnings and silence, the program keeps running.
    offset = len(station.log())
    pulse.stop()
    wait_for_levels(station, offset, lambda l: l == 0, count=5)
    assert "WARNING" in station.log()[offset:]

    # It comes back: capture resumes by itself.
    offset = len(station.log())
    pulse.start()
    pulse.play_tone(1000)
    wait_for_levels(station, offset, lambda l: 15500 <= l <= 17200, timeout=40)

    code, _, _ = station.stop(signal.SIGTERM)
    assert code == 0


def test_a_page_played_into_the_sound_card_is_recognised_live(station, pulse):
    from audio_files import segments, write_wav
    from test_scan import TONES, PAGE

    station.env = pulse.env
    (station.folder / "tones.cfg").write_text(TONES)
    station.write_settings(MINIMAL_SETTINGS + f"input_device_name = pulse - {SINK}.monitor\n")
    page = write_wav(station.folder / "page.wav", 11025, segments(11025, PAGE))
    station.start()
    station.wait_for_log("Updated ToneConfigDict with 3 tone sets")
    station.wait_for_log("Audio below threshold")
    pulse.play_file(page)
    station.wait_for_log("Station 1 All Call Tone Set Found", timeout=30)
    time.sleep(2)
    assert station.log().count("Station 1 All Call Tone Set Found") == 1
    code, _, _ = station.stop(signal.SIGTERM)
    assert code == 0
