"""The live page in Debian's Chromium (playwright-core) against the running program, with a
tone played into its sound card. Screenshots stay in the build's test-artefacts folder."""
import json

from pulse import SINK
from web_client import node, start_with_built_gui


def test_the_live_page_follows_the_sound_card(station, pulse, halvora_binary, artefacts):
    station.env = pulse.env
    pulse.play_tone(1000)
    port = start_with_built_gui(station, halvora_binary, f"input_device_name = pulse - {SINK}.monitor\n")

    browser = node("browser_live.js", f"http://127.0.0.1:{port}", artefacts, 2345)
    try:
        first = browser.stdout.readline()
        assert json.loads(first or "{}").get("phase") == "chart-moving", browser.stderr.read()
        pulse.stop()  # the receiver's sound server goes away: the page must say so
        out, err = browser.communicate(timeout=90)
    finally:
        browser.kill()
    assert browser.returncode == 0, err
    result = json.loads(out.strip().splitlines()[-1])

    assert result["errors"] == []
    assert result["chartMoved"]
    assert result["squelchAnswer"] == {"status": "success"}
    assert "2345" in result["squelchShown"]
    assert "audio_threshold = 2345" in (station.folder / "config.cfg").read_text()
    assert "WARNING: Audio stream error" in result["statusLines"]
    assert (artefacts / "index-desktop.png").stat().st_size > 10000
