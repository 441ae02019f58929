"""Values the station cannot use, through the running program: a mistyped tone set is left out
alone (the other sets still page), a tone file that does not parse keeps the last table (none at
start-up), a mistyped setting takes its default; each with a WARNING, a banner for every GUI page
(GET /api/station_faults), a health event on a webhook (a real HTTPS receiver on loopback) and an
e-mail to the administrator (a real SMTP server), until it is mended."""
import json
import re
import time

from conftest import free_port
from test_alerts import send_page_over_udp, write_voice
from test_mail import mail_server  # noqa: F401  (the fixture)
from test_network_audio import free_udp_port
from test_outputs import receiver, write_watched_station  # noqa: F401  (receiver: the fixture)
from test_service import network_settings
from web_client import request, wait_for_gui

# The station's example file with a third set mistyped: the letter O for a zero.
TONES = """[Tone1]
description = Station 1 All Call
atone = 1000.0
btone = 1500.0
atonelength = 1.0
btonelength = 3.0
record_seconds = 2
ignore_after = 5

[Longtone1]
description = County Fire Longtone
longtone = 1200.0
longtonelength = 6

[Tone3]
description = Rescue 9
atone = 8OO
btone = 1200
"""
TYPO = "tones.cfg: Tone3 is not in use: atone '8OO' is not a number"


def warning_lines(station, message):
    """The log's WARNING lines whose message is `message`."""
    return re.findall(r"^.* - WARNING - [^ ]+ - " + re.escape(message) + "$", station.log(), re.M)


def faults(port):
    return [f["banner"] for f in json.loads(request(port, "GET", "/api/station_faults")[1])["faults"]]


def tone_sets_in_use(port):
    return [s["description"] for s in json.loads(request(port, "GET", "/api/tone_sets")[1])["tone_sets"]]


def wait_until(check, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if check():
            return
        time.sleep(0.2)
    raise AssertionError(f"{what} within {timeout} s")


def line_of(text, line):
    return text.splitlines().index(line) + 1


def start_watched_station(station, receiver, mail_server, tones, settings=lambda text: text):
    """A station on network input whose health events go to the receiver's /board and whose
    administrator's e-mail goes to the mail server; its tone file is read every 30 s. `settings`
    may change the settings file's text."""
    udp, port = free_udp_port(), free_port()
    write_watched_station(station, receiver, mail_server,
                          settings(network_settings(udp, port) + "instance_id = Engine 7\nupdate_interval = 0.5\n"),
                          tones, no_audio_seconds=0, stuck_tone_seconds=0)
    station.start()
    station.wait_for_log("UDP Audio Source started successfully")
    wait_for_gui(station, port)
    return udp, port


def health_events(receiver):
    return [(e["state"], e["reason"]) for e in receiver.events("/board") if e.get("source") == "configuration"]


def test_a_mistyped_tone_set_is_left_out_alone_and_reported_until_the_file_is_mended(
        station, receiver, mail_server, halvora_binary, tmp_path):
    udp, port = start_watched_station(station, receiver, mail_server, TONES)
    voice = tmp_path / "voice.wav"
    write_voice(voice)

    # Named once in the log, shown to every page, the other two sets in use.
    assert len(warning_lines(station, TYPO)) == 1
    assert faults(port) == [TYPO]
    assert tone_sets_in_use(port) == ["Station 1 All Call", "County Fire Longtone"]
    wait_until(lambda: health_events(receiver) == [("fault", TYPO)], 30, "the fault's health event")
    [mail] = mail_server.wait_for(1, timeout=30)
    assert mail["To"] == "chief@example.org"
    assert mail["Subject"] == "Engine 7 Halvora configuration fault: " + TYPO

    # The other set still pages.
    send_page_over_udp(halvora_binary, udp, voice)
    station.wait_for_log("Station 1 All Call Tone Set Found", timeout=30)
    assert "UNKNOWN_AB_" not in station.log()

    # Mended by hand: taken at the next re-read, the banner goes, "ok" on the outputs.
    (station.folder / "tones.cfg").write_text(TONES.replace("8OO", "800"))
    station.wait_for_log("Updated ToneConfigDict with 3 tone sets", timeout=45)
    assert tone_sets_in_use(port) == ["Station 1 All Call", "County Fire Longtone", "Rescue 9"]
    assert faults(port) == []
    wait_until(lambda: health_events(receiver)[-1:] == [("ok", "tones.cfg: Tone3 is mended")], 30,
               "the ok event")
    messages = mail_server.wait_for(2, timeout=30)
    assert messages[1]["Subject"] == "Engine 7 Halvora configuration mended: tones.cfg: Tone3 is mended"

    # Broken at a re-read: the last table stays in use and pages, and the banner says so.
    text = TONES.replace("8OO", "800") + "\n[Tone4\natone = 600\n"
    (station.folder / "tones.cfg").write_text(text)
    station.wait_for_log("Error in update_tone_config", timeout=45)
    broken = (f"tones.cfg: could not be read: line {line_of(text, '[Tone4')}: section header without ']': "
              "'[Tone4'; the 3 tone sets read before stay in use")
    wait_until(lambda: faults(port) == [broken], 5, "the broken file's banner")
    assert tone_sets_in_use(port) == ["Station 1 All Call", "County Fire Longtone", "Rescue 9"]
    send_page_over_udp(halvora_binary, udp, voice)
    wait_until(lambda: station.log().count("Station 1 All Call Tone Set Found") == 2, 30, "the second page")
    wait_until(lambda: health_events(receiver)[-1:] == [("fault", broken)], 30, "the file's fault event")

    # Once per change: three changes, three events, however many re-reads came between.
    time.sleep(35)
    assert health_events(receiver) == [("fault", TYPO), ("ok", "tones.cfg: Tone3 is mended"), ("fault", broken)]
    assert len(mail_server.wait_for(3, timeout=30)) == 3


def test_a_tone_file_that_does_not_parse_at_start_up_starts_the_station_without_tone_sets(station):
    udp, port = free_udp_port(), free_port()
    station.write_settings(network_settings(udp, port))
    text = TONES.replace("[Tone3]", "[Tone3")
    (station.folder / "tones.cfg").write_text(text)
    station.start()
    wait_for_gui(station, port)
    assert "Error in update_tone_config" in station.log()
    line = line_of(text, "[Tone3")
    assert faults(port) == [f"tones.cfg: could not be read: line {line}: section header without ']': '[Tone3'; "
                            "no tone set is in use"]
    assert tone_sets_in_use(port) == []
    # The Tone sets page is told which line is at fault (no "Internal Server Error").
    status, body = request(port, "GET", "/api/tones_json")[:2]
    assert status == 422
    answer = json.loads(body)
    assert answer["message"] == f"tones.cfg, line {line}: section header without ']': '[Tone3'"
    assert answer["is_text"] is True


def test_mistyped_settings_take_their_defaults_are_named_and_stay_in_the_file_until_mended(
        station, receiver, mail_server, halvora_binary, tmp_path):
    udp, port = start_watched_station(
        station, receiver, mail_server, TONES.replace("8OO", "800"),
        lambda text: text.replace("audio_threshold = 1000", "audio_threshold = 1,500") + "audio_sample_rate = 8000Hz\n")
    settings = station.folder / "config.cfg"

    # The station runs, with one WARNING per key naming the value read and the value used.
    log = station.log()
    assert "Error loading configuration file" not in log
    assert len(warning_lines(station, "Setting audio_threshold = '1,500' in the settings file is not a "
                                      "number; using the default 1000")) == 1
    assert len(warning_lines(station, "Setting audio_sample_rate = '8000Hz' in the settings file is not a "
                                      "whole number; using the default 11025")) == 1
    expected = ["config.cfg: audio_threshold '1,500' is not a number; using the default 1000",
                "config.cfg: audio_sample_rate '8000Hz' is not a whole number; using the default 11025"]
    assert faults(port) == expected
    wait_until(lambda: health_events(receiver) == [("fault", e) for e in expected], 30,
               "the settings' health events")
    [mail] = mail_server.wait_for(1, timeout=30)
    assert mail["Subject"] == "Engine 7 Halvora configuration: 2 fault(s), 0 mended"
    assert all(e in mail.text() for e in expected), mail.text()

    # Nothing is half-read: the default rate is in use, and the tone sets page at it.
    voice = tmp_path / "voice.wav"
    write_voice(voice)
    send_page_over_udp(halvora_binary, udp, voice)
    station.wait_for_log("Station 1 All Call Tone Set Found", timeout=30)

    # Stopping writes the settings: the typos stay as written, so the next start names them again.
    assert request(port, "POST", "/api/exit", "{}")[0] == 200
    assert station.proc.wait(timeout=20) == 0
    text = settings.read_text()
    assert "audio_threshold = 1,500\n" in text and "audio_sample_rate = 8000Hz\n" in text

    # Mended by hand: no fault, no warning at the next start.
    settings.write_text(text.replace("1,500", "1500").replace("8000Hz", "11025"))
    station.start()
    wait_for_gui(station, port)
    assert faults(port) == []
    assert station.log().count("Setting audio_") == 2
