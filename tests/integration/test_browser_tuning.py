"""The tuning page and the live page's squelch controls in Debian's Chromium (playwright-core),
against the running program with a steady tone played into its sound card. Screenshots stay in
the build's test-artefacts folder."""
import re
import shutil

from conftest import MINIMAL_SETTINGS, free_port
from pulse import SINK
from web_client import scenario, wait_for_gui

TONES = """[Tone1]
description = Station 1 All Call
atone = 1000.0
btone = 1500.0

[Longtone1]
description = County Longtone
longtone = 1200.0
tone_tolerance = 0.05

[FiveTone1]
description = Ladder 3
code = 12345
"""


def number(text):
    return float(re.search(r"[-−+]?\d+(\.\d+)?", text).group(0).replace("−", "-"))


def test_the_tuning_page_measures_a_tone_against_the_tone_sets(station, pulse, halvora_binary, artefacts):
    station.env = pulse.env
    (station.folder / "tones.cfg").write_text(TONES)
    shutil.copytree(halvora_binary.parent / "gui", station.folder / "gui")
    port = free_port()
    # Every estimate carries the factor 1 + tone_offset.
    settings = station.write_settings(
        MINIMAL_SETTINGS.replace("tone_offset = 0.0", "tone_offset = 0.004")
        + f"gui_remote_access_port = {port}\ninput_device_name = pulse - {SINK}.monitor\n")
    pulse.play_tone(1000)
    station.start()
    wait_for_gui(station, port)

    r = scenario("browser_tuning.js", port, artefacts, 777, settings)
    assert r["tuningErrors"] == [] and r["liveErrors"] == []

    # One row per tone frequency, in file order; the five-tone set has none.
    cells = [row["cells"] for row in r["rows"]]
    assert cells[0][:3] == ["Station 1 All Call", "A", "1000 Hz"] and cells[0][3] == "980–1020"
    assert cells[1][:2] == ["B", "1500 Hz"]
    assert cells[2][:4] == ["County Longtone", "Long", "1200 Hz", "1140–1260"]
    assert cells[3][0] == "Ladder 3" and "12345" in cells[3][2]
    assert [row["inside"] for row in r["rows"][:3]] == [True, False, False]

    estimate = number(r["estimate"])
    assert abs(estimate - 1004) < 8, estimate
    off_hz = number(cells[0][4])
    assert abs(off_hz - round(estimate - 1000, 1)) < 0.11
    assert r["nearest"].startswith("Station 1 All Call A (1000 Hz)") and "inside" in r["nearest"]

    heard = number(r["heard"])
    assert r["currentOffset"] == "0.0040"
    assert float(r["suggestedOffset"]) == round(1000 / heard * 1.004 - 1, 4)

    # The exact threshold box and the automatic switch of the live page reach the settings file.
    assert r["exactAnswer"] == {"status": "success"}
    assert r["exactShown"] == "777" and r["sliderAfterExact"] == "777"
    assert r["savedAfterExact"] == "777"
    assert r["autoAnswer"] == {"status": "success", "enabled": True}
    assert r["savedAutomatic"] == "True"
    assert r["auto"]["sliderDisabled"] and r["auto"]["sliderMax"] == "100"
    assert 0 <= int(r["auto"]["shown"]) <= 100
    assert r["fixedAnswer"] == {"status": "success", "enabled": False}
    assert r["savedFixed"] == ["False", "777"] and not r["fixedSliderDisabled"]
    assert (artefacts / "tuning-desktop.png").stat().st_size > 10000
