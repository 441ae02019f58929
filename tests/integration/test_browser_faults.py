"""The configuration-fault banner in Debian's Chromium (playwright-core) against the running
program with a mistyped tone set and a mistyped setting. Screenshots stay in the build's
test-artefacts folder."""
from test_config_faults import TONES, TYPO
from web_client import scenario, start_with_built_gui


def test_every_page_shows_the_faults_and_the_tone_pages_know_only_the_sets_in_use(station, halvora_binary, artefacts):
    (station.folder / "tones.cfg").write_text(TONES)
    port = start_with_built_gui(station, halvora_binary, "udp_audio_port = 4OO1\n")
    r = scenario("browser_faults.js", port, artefacts)
    assert r["errors"] == []
    setting = "config.cfg: udp_audio_port '4OO1' is not a whole number; using the default 4001"
    for page in ("index.html", "editTones.html", "editConfig.html", "listAudio.html", "showLog.html",
                 "adminMessage.html", "outputs.html", "FFTtest.html"):
        assert r["banners"][page] == [setting, TYPO], page
    assert r["banners"]["index.html sets"] == ["Station 1 All Call", "County Fire Longtone"]
    assert r["banners"]["FFTtest.html sets"] == ["Station 1 All Call", "County Fire Longtone"]
    assert r["banners"]["marked"] == ["not in use: The station: Tone3 is not in use: atone '8OO' is not a number"]
