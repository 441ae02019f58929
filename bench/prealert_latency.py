#!/usr/bin/python3
"""How soon the dispatch service hears of a page: a live station fed pages over UDP by
halvora-send, and a stand-in Corvane service on loopback (HTTPS, test CA). For each page, the
time from the end of its tones to the pre-alert's arrival at the service, and to the audio
alert's.

    /usr/bin/python3 bench/prealert_latency.py build/halvora [--pages 10]
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "integration"))
from bench_station import free_port, send_bench_page, udp_station_settings  # noqa: E402
from corvane_service import API_KEY, CorvaneService  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("halvora")
    parser.add_argument("--pages", type=int, default=10)
    args = parser.parse_args()
    binary = Path(args.halvora).resolve()

    with tempfile.TemporaryDirectory(prefix="halvora-prealert-") as tmp:
        folder = Path(tmp) / "station"
        folder.mkdir()
        shutil.copy2(binary, folder / "halvora")
        service = CorvaneService(Path(tmp) / "corvane")
        service.pager_groups = [{
            "_id": "pg-1", "subscriberId": 4711, "name": "Bench", "type": "ab tone", "tone_tolerance": 0.02,
            "gaplength": 0, "ignore_after": 5, "record_delay": 0, "record_seconds": 2, "release_time": 0,
            "playback_during_record": 0, "post_email_command": None, "alert_command": None, "atone": 1000,
            "btone": 1500, "atonelength": 1, "btonelength": 3, "longtone": None, "longtonelength": None,
            "createDate": "2026-01-01"}]
        udp = free_port(kind=socket.SOCK_DGRAM)
        (folder / "config.cfg").write_text(udp_station_settings(udp, f"cvn_api_key = {API_KEY}\n"))

        target = types.SimpleNamespace(folder=folder, env=dict(os.environ))  # what use_with needs
        service.use_with(target)
        station = subprocess.Popen([str(folder / "halvora"), "-c", "config.cfg"], cwd=folder, env=target.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pre, audio = [], []
        try:
            log = folder / "logfiles" / "Halvora.log"
            deadline = time.time() + 60
            while time.time() < deadline and "Updated ToneConfigDict with 1 tone sets" not in \
                    (log.read_text() if log.exists() else ""):
                time.sleep(0.2)
            for page in range(args.pages):
                tones_end = send_bench_page(binary, udp)
                got = service.wait_for("preAlert", count=page + 1)
                arrival = got[page].arrived
                pre.append(arrival - tones_end)
                got = service.wait_for("audioAlert", count=page + 1, timeout=60)
                audio.append(got[page].arrived - tones_end)
                time.sleep(6)  # past ignore_after
        finally:
            station.terminate()
            station.wait(timeout=30)
            service.stop()

    def summary(values):
        return {"median_s": round(statistics.median(values), 3), "max_s": round(max(values), 3),
                "min_s": round(min(values), 3)}
    print(json.dumps({"pages": args.pages, "tones_end_to_prealert": summary(pre),
                      "tones_end_to_audio_alert": summary(audio)}, indent=2))


if __name__ == "__main__":
    main()
