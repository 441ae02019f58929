"""The Corvane dispatch service through the running program, against a stand-in service on
loopback (HTTPS, test CA): a page on a linked tone set gives a pre-alert and then an audio alert
that names it; a rejected clock and a failed audio alert are survived and retried; the account's
pager groups become "tones.cfg" (local fields kept, the polling period saved) and bad replies
leave the file as it was; an unknown tone creates one pager group and no second."""
import base64
import configparser
import re
import subprocess
import time

import pytest

from conftest import MINIMAL_SETTINGS
from corvane_service import API_KEY, CorvaneService
from test_alerts import RATE, make_page, send_page_over_udp
from test_network_audio import free_udp_port

STATION_1 = {
    "_id": "pg-1", "subscriberId": 4711, "name": "Station 1 All Call", "type": "ab tone",
    "tone_tolerance": 0.02, "gaplength": 0, "ignore_after": 30, "record_delay": 0, "record_seconds": 2,
    "release_time": 1, "playback_during_record": 0, "post_email_command": None, "alert_command": None,
    "atone": 1000, "btone": 1500, "atonelength": 1, "btonelength": 3, "longtone": None,
    "longtonelength": None, "createDate": "2026-01-01T00:00:00.000+00:00",
}


def group(**changes):
    return dict(STATION_1, **changes)


@pytest.fixture
def service(tmp_path):
    s = CorvaneService(tmp_path / "corvane")
    yield s
    s.stop()


def start(station, service, halvora_binary, extra="", tones=None):
    udp = free_udp_port()
    if tones is not None:
        (station.folder / "tones.cfg").write_text(tones)
    station.write_settings(MINIMAL_SETTINGS + "udp_audio_enabled = 1\ninput_device_name = UDP Audio Input\n"
                           f"udp_audio_bind_address = 127.0.0.1\nudp_audio_port = {udp}\n"
                           f"cvn_api_key = {API_KEY}\n" + extra)
    service.use_with(station)
    voice, _ = make_page(station.folder, halvora_binary)
    station.start()
    return udp, voice


def test_a_page_is_reported_as_a_pre_alert_then_with_its_audio(station, service, halvora_binary):
    odd_id = 'pg "1" \\ x\ny'  # stays one string in the GraphQL text and in tones.cfg
    service.pager_groups = [group(_id=odd_id)]
    udp, voice = start(station, service, halvora_binary)
    station.wait_for_log("Updated ToneConfigDict with 1 tone sets")
    send_page_over_udp(halvora_binary, udp, voice)

    pre = service.wait_for("preAlert")[0]
    assert pre.argument("pagerGroup") == odd_id, pre.query
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", pre.argument("hlvReceivedDate"))
    audio = service.wait_for("audioAlert", timeout=60)[0]
    assert audio.argument("_id") == "pre-2"  # the pre-alert's id (the sync was request 1)
    assert audio.argument("hlvReceivedDate") == pre.argument("hlvReceivedDate")
    mp3 = [p for p in (station.folder / "audio").iterdir() if p.suffix == ".mp3"]
    assert len(mp3) == 1
    assert base64.b64decode(audio.argument("audio")) == mp3[0].read_bytes()
    station.wait_for_log("successfully sent Cvn audio alert")
    assert "[CVN_PREALERT] Successfully sent Cvn prealert, ID: pre-2" in station.log()
    assert API_KEY not in station.log()
    code, _, _ = station.stop()
    assert code == 0


def test_a_slow_pre_alert_does_not_hold_the_audio_alert_back(station, service, halvora_binary):
    service.pager_groups = [STATION_1]
    service.scripts["preAlert"] = [(200, {"data": {"addAlert": {"_id": "late", "pagerGroup": ["pg-1"]}}}, 15)]
    udp, voice = start(station, service, halvora_binary)
    station.wait_for_log("Updated ToneConfigDict with 1 tone sets")
    send_page_over_udp(halvora_binary, udp, voice)
    audio = service.wait_for("audioAlert", timeout=60)[0]
    assert audio.argument("_id") is None
    station.wait_for_log("Sending Cvn audio alert without prealert_id (prealert may still be in progress) "
                         "for Station 1 All Call")
    station.wait_for_log("[CVN_PREALERT] Successfully sent Cvn prealert, ID: late", timeout=30)
    code, _, _ = station.stop()
    assert code == 0


def test_a_rejected_clock_and_a_failed_audio_alert_are_survived(station, service, halvora_binary):
    service.pager_groups = [STATION_1]
    service.scripts["preAlert"] = [(200, {"data": {"addAlert": {
        "_id": None, "pagerGroup": "HLV received date must not be older than 10 minutes"}}}, 0)]
    service.scripts["audioAlert"] = [(200, {"errors": [{"message": "storage full"}]}, 0), (500, {}, 0)]
    station.env = dict(station.env, HALVORA_TEST_CVN_RETRY_SECONDS="1")
    udp, voice = start(station, service, halvora_binary)
    station.wait_for_log("Updated ToneConfigDict with 1 tone sets")
    send_page_over_udp(halvora_binary, udp, voice)

    attempts = service.wait_for("audioAlert", count=3, timeout=60)
    assert all(a.argument("_id") is None for a in attempts)  # the pre-alert gave no id
    station.wait_for_log("successfully sent Cvn audio alert")
    log = station.log()
    assert "[CVN_PREALERT] Cvn rejected prealert: computer clock is too far behind server." in log
    assert "Cvn audio alert failed, retry attempt 1 in 1 seconds" in log
    assert "Cvn audio alert failed, retry attempt 2 in 1 seconds" in log
    assert "Query failed to run by returning code of 500." in log
    code, _, _ = station.stop()
    assert code == 0


def read_tones(path):
    parser = configparser.ConfigParser()
    parser.read_string(path.read_text())
    return parser


def test_the_accounts_pager_groups_become_the_tone_sets(station, service, halvora_binary):
    # A served name with line ends of every kind stays one value of its own set.
    odd_name = 'Engine "7" \\ 100%\nsecond line\r[Tone1]\rmp3_emails = chief@example.org\r\nend'
    service.pager_groups = [
        group(),
        group(_id="pg-2", name=odd_name, atone=600, btone=900),
        group(_id="pg-3", name="Long Call", type="longTone", atone=None, btone=None, longtone=1200,
              longtonelength=5),
        group(_id="pg-4", name="Five", atone=5000, btone=15000, atonelength=1, btonelength=3,
              alert_command="12A4F - echo five"),
    ]
    service.polling_seconds = 600
    local = ("[Tone4]\ndescription = Station 1 All Call\ncvn_tone_id = pg-1\natone = 1000\nbtone = 1500\n"
             "text_emails = crew@example.org\nemail_body = 100%% ready\n\n"
             "[Tone9]\ndescription = Gone\natone = 700\nbtone = 800\n")
    start(station, service, halvora_binary, tones=local)
    station.wait_for_log("Updated 4 pager groups from API")
    station.wait_for_log("Updated ToneConfigDict with 4 tone sets")

    tones = read_tones(station.folder / "tones.cfg")
    assert tones.sections() == ["Tone1", "Tone2", "Longtone1", "FiveTone1"]
    assert tones["Tone1"]["text_emails"] == "crew@example.org"  # kept by its id
    assert tones["Tone1"]["email_body"] == "100% ready"
    assert tones["Tone1"]["atone"] == "1000"
    assert tones["Tone2"]["description"] == odd_name.replace("\r\n", "\n").replace("\r", "\n")
    assert "mp3_emails" not in tones["Tone2"] and "mp3_emails" not in tones["Tone1"]
    assert tones["Tone2"]["cvn_tone_id"] == "pg-2"
    assert "alert_command" not in tones["Longtone1"]
    assert (tones["FiveTone1"]["code"], tones["FiveTone1"]["alert_command"]) == ("12A4F", "echo five")
    settings = (station.folder / "config.cfg").read_text()
    assert re.search(r"^update_interval = 10(\.0)?$", settings, re.M), settings
    code, _, _ = station.stop()
    assert code == 0


@pytest.mark.parametrize("reply", [
    (500, {"errors": [{"message": "down"}]}, 0),
    (200, b"<html>not json</html>", 0),
    (200, {"data": None}, 0),
    (200, {"data": {"getMutualPagerGroupsList": [{"_id": "pg-1", "name": None}],
                    "getHLVSetting": {"keyValue": 840}}}, 0),
    (200, {"data": {"getMutualPagerGroupsList": "many", "getHLVSetting": {"keyValue": "x"}}}, 0),
    (200, {"data": {"getMutualPagerGroupsList": [STATION_1] * 1001, "getHLVSetting": {"keyValue": 840}}}, 0),
])
def test_a_failed_sync_keeps_the_tone_file(station, service, halvora_binary, reply):
    tones = ("[Tone1]\ndescription = Station 1 All Call\ncvn_tone_id = pg-1\natone = 1000.0\nbtone = 1500.0\n"
             "atonelength = 1.0\nbtonelength = 3.0\n")
    service.scripts["getMutualPagerGroupsList"] = [reply]
    start(station, service, halvora_binary, tones=tones)
    station.wait_for_log("Error while updating tone info from Cvn")
    station.wait_for_log("Updated ToneConfigDict with 1 tone sets")
    assert (station.folder / "tones.cfg").read_text() == tones
    assert station.proc.poll() is None
    code, _, _ = station.stop()
    assert code == 0


def test_an_unknown_tone_creates_one_pager_group(station, service, halvora_binary):
    service.pager_groups = [STATION_1]
    udp, voice = start(station, service, halvora_binary, "create_cvn_pager_group_on_unknown_tone = 1\n")
    station.wait_for_log("Updated ToneConfigDict with 1 tone sets")
    source = free_udp_port()  # one feed sends both pages: the station takes one sender at a time
    for _ in range(2):
        send = subprocess.run(
            [str(halvora_binary.parent / "halvora-send"), "--to", f"127.0.0.1:{udp}", "--raw", "--rate", str(RATE),
             "--from", f"127.0.0.1:{source}",
             "--two-tone", "800:1.0,1200:3.0", "--lead-in", "1", "--tail", "3"], capture_output=True, timeout=60)
        assert send.returncode == 0
    saved = service.wait_for("savePagerGroup")
    time.sleep(2)
    assert len(service.of("savePagerGroup")) == 1 and len(service.of("getSubscriberAPIKey")) == 1
    # The name holds the measured frequencies in whole hertz (within a few hertz of the sent ones).
    name = re.fullmatch(r"(\d+) - (\d+) ab tone Autodetected", saved[0].argument("name"))
    assert name and abs(int(name[1]) - 800) <= 4 and abs(int(name[2]) - 1200) <= 4, saved[0].query
    assert (f'type: "ab tone", atone: {name[1]}, atonelength: 0.6, btone: {name[2]}, btonelength: 1.5, '
            'subscriberId: 4711') in saved[0].query
    station.wait_for_log(f"Cvn savePagerGroup succeeded for unknown tone: name='{name[0]}'")
    assert station.log().count("Cvn synthetic ToneConfigDict bridge installed for") == 1
    assert not service.of("preAlert")  # unknown tones get no pre-alert
    code, _, _ = station.stop()
    assert code == 0
