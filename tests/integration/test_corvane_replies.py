"""Hostile replies of the dispatch service through the running program: a reply nested a
million levels deep to the sync and to a pre-alert, a 30 MB reply of ten million values, and a
polling period far below the tone refresh range. The station stays up, keeps its tones, makes
its recording, stays within a memory bound and logs only short lines."""
import re
import time

from corvane_service import deeply_nested_reply, many_values_reply
from test_alerts import send_page_over_udp
from test_corvane import STATION_1, service, start  # noqa: F401 (service is a fixture)
from web_client import free_port, wait_for_gui

TONES = ("[Tone1]\ndescription = Station 1 All Call\ncvn_tone_id = pg-1\natone = 1000.0\nbtone = 1500.0\n"
         "atonelength = 1.0\nbtonelength = 3.0\n")
# The longest log line allowed: the line's head, a message and an excerpt of a reply.
LONGEST_LOG_LINE = 1000


def longest_log_line(station):
    return max(len(line) for line in station.log().splitlines())


def peak_rss_mb(station):
    with open(f"/proc/{station.proc.pid}/status") as f:
        peak = re.search(r"^VmHWM:\s+(\d+) kB$", f.read(), re.M)
    return int(peak[1]) / 1024


def test_a_deeply_nested_sync_reply_keeps_the_station_and_its_tones(station, service, halvora_binary):
    service.scripts["getMutualPagerGroupsList"] = [(200, deeply_nested_reply(), 0)]
    port = free_port()
    start(station, service, halvora_binary, f"gui_remote_access_port = {port}\n", tones=TONES)
    station.wait_for_log("Error while updating tone info from Cvn")
    station.wait_for_log("Updated ToneConfigDict with 1 tone sets")
    assert "nests deeper than 32 levels" in station.log()
    wait_for_gui(station, port)  # /api/version answers
    assert (station.folder / "tones.cfg").read_text() == TONES
    assert longest_log_line(station) <= LONGEST_LOG_LINE
    code, _, _ = station.stop()
    assert code == 0


def test_a_deeply_nested_pre_alert_reply_leaves_the_recording_and_the_audio_alert(station, service,
                                                                                   halvora_binary):
    service.pager_groups = [STATION_1]
    service.scripts["preAlert"] = [(200, deeply_nested_reply(), 0)]
    udp, voice = start(station, service, halvora_binary)
    station.wait_for_log("Updated ToneConfigDict with 1 tone sets")
    send_page_over_udp(halvora_binary, udp, voice)
    station.wait_for_log("RECORDING COMPLETE for Alert(1 groups: Station 1 All Call) at", timeout=60)
    assert [p for p in (station.folder / "audio").iterdir() if p.suffix == ".mp3"]
    audio = service.wait_for("audioAlert", timeout=60)[0]
    assert audio.argument("_id") is None  # the pre-alert gave no id
    station.wait_for_log("successfully sent Cvn audio alert")
    log = station.log()
    assert "nests deeper than 32 levels" in log
    assert "[CVN_PREALERT] Error in result: 0" in log
    assert longest_log_line(station) <= LONGEST_LOG_LINE
    code, _, _ = station.stop()
    assert code == 0


def test_a_reply_of_ten_million_values_is_refused_within_a_memory_bound(station, service, halvora_binary):
    service.scripts["getMutualPagerGroupsList"] = [(200, many_values_reply(), 0)]
    start(station, service, halvora_binary, tones=TONES)
    station.wait_for_log("Error while updating tone info from Cvn")
    station.wait_for_log("Updated ToneConfigDict with 1 tone sets")
    assert "holds more than 200000 values" in station.log()
    assert peak_rss_mb(station) < 100
    assert (station.folder / "tones.cfg").read_text() == TONES
    assert longest_log_line(station) <= LONGEST_LOG_LINE
    code, _, _ = station.stop()
    assert code == 0


def test_a_polling_period_below_the_range_is_raised_to_half_a_minute(station, service, halvora_binary):
    service.pager_groups = [STATION_1]
    service.polling_seconds = 0.01
    start(station, service, halvora_binary)
    station.wait_for_log("Updated ToneConfigDict with 1 tone sets")
    assert re.search(r"^update_interval = 0\.5$", (station.folder / "config.cfg").read_text(), re.M)
    assert re.search(r" - WARNING - .*The Cvn polling period of 0\.01 seconds .* update_interval = 0\.5 is used",
                     station.log())
    time.sleep(3)  # at the old period of 0.6 s this would have been several syncs
    assert len(service.of("getMutualPagerGroupsList")) == 1
    code, _, _ = station.stop()
    assert code == 0
