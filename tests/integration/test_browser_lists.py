"""The recordings, logs and message pages in Debian's Chromium (playwright-core) against the
running program, with real WAV recordings in its audio folder. Screenshots stay in the build's
test-artefacts folder."""
import json
import math
import struct
import time
import wave

from web_client import request, scenario, start_with_built_gui

NEWER = "Engine_1_Tones_2025_03_10_08_30_00.wav"
OLDER = "Rescue_#2_2025_03_09_14_07_03.wav"   # "#" must be escaped in the page's links
TEMPORARY = "temp_recording_2025_03_10_08_30_00.wav"


def write_wav(path, frequency, seconds=1.0, rate=8000):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * frequency * i / rate)))
                               for i in range(int(seconds * rate))))


def test_recordings_and_logs_pages_show_the_station_files(station, halvora_binary, artefacts):
    audio = station.folder / "audio"
    audio.mkdir()
    write_wav(audio / OLDER, 440)
    write_wav(audio / NEWER, 660)
    write_wav(audio / TEMPORARY, 660, seconds=0.2)
    port = start_with_built_gui(station, halvora_binary, "log_level = DEBUG\n")

    marker = f"lists-marker-{int(time.time())}"
    assert request(port, "POST", "/api/test", json.dumps({"data": f"{marker}-1"}))[0] == 200
    logs_folder = station.folder / "logfiles"
    (logs_folder / "log_vanishing.txt").write_text("soon gone\n")

    r = scenario("browser_lists.js", port, artefacts, logs_folder, "log_vanishing.txt", marker)

    rec = r["recordings"]
    assert rec["errors"] == []
    assert [row["name"] for row in rec["rows"]] == [NEWER, OLDER]
    assert rec["rows"][0]["cells"][1].startswith("Engine 1 Tones") and rec["rows"][0]["cells"][2] == "WAV"
    assert rec["rows"][1]["cells"][1].startswith("Rescue #2")
    assert rec["rows"][1]["src"] == "/audio/Rescue_%232_2025_03_09_14_07_03.wav"
    assert rec["rows"][1]["href"] == rec["rows"][1]["src"] and rec["rows"][1]["download"] == OLDER
    assert all(row["preload"] == "none" for row in rec["rows"])
    size = (audio / NEWER).stat().st_size
    assert rec["served"] == [{"status": 200, "type": "audio/x-wav", "bytes": size}] * 2
    assert abs(rec["duration"] - 1.0) < 0.05
    # The temporary file of a recording in progress is listed only on request, without a player.
    assert rec["otherHidden"] == 0
    assert len(rec["otherShown"]) == 1 and TEMPORARY in rec["otherShown"][0]
    assert rec["filtered"] == [OLDER]
    assert (artefacts / "listAudio-phone.png").stat().st_size > 10000

    logs = r["logs"]
    assert logs["errors"] == []
    assert logs["listed"][0] == "Halvora.log" and "log_vanishing.txt" in logs["listed"]
    hit = [line for line in logs["found"] if f"{marker}-1" in line["text"]]
    assert len(hit) == 1 and " - DEBUG - " in hit[0]["text"] and "lvl-debug" in hit[0]["className"]
    assert logs["answer"] == {"status": "success"}
    assert any(f"Test function received data: {marker}-2" in line for line in logs["followed"])
    assert logs["followSeconds"] < 10
    assert "Log file not found" in logs["vanishedNotice"]
    assert logs["download"] == "/api/log_file_download?name=log_vanishing.txt"

    msg = r["message"]
    assert msg["errors"] == []
    assert msg["attach"] == ["", NEWER, OLDER]
