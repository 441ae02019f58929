#!/usr/bin/python3
"""A long run of a live station: a continuous stream over UDP with a page every 20 s (tones, a
voice message, then quiet), 10 Socket.IO clients connected throughout and the GUI's routes polled
once a second. Every minute it prints the pages sent, recognised and completed, the recordings
made, and the station's memory (RSS), threads and open descriptors; at the end a summary with
the growth of each after the warm-up. A station that runs for months must stay flat.

    /usr/bin/python3 bench/soak.py build/halvora [--minutes 60] [--clients 10]
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request
import wave
from pathlib import Path

import numpy as np

from bench_station import free_port, proc_status, wait_for_web_server

ROOT = Path(__file__).resolve().parent.parent
RATE = 11025
PERIOD = 20  # seconds from one page to the next
ROUTES = ["/api/freq", "/api/audio_level", "/api/alert_status", "/api/version", "/api/audio_files",
          "/api/udp_audio_status", "/api/log_files"]


def write_period(path):
    """One period of the stream: A 1000 Hz 1 s, B 1500 Hz 3 s, 0.6 s gap, 4 s of voice, then
    low noise up to 20 s."""
    rng = np.random.default_rng(7)

    def t(seconds):
        return np.arange(int(seconds * RATE)) / RATE

    voice_t = t(4)
    voice = 0.25 * (np.sin(2 * np.pi * 310 * voice_t) + 0.6 * np.sin(2 * np.pi * 470 * voice_t)) / 1.6 \
        * (0.65 + 0.35 * np.sin(2 * np.pi * 3 * voice_t))
    page = np.concatenate([0.5 * np.sin(2 * np.pi * 1000 * t(1)), 0.5 * np.sin(2 * np.pi * 1500 * t(3)),
                           np.zeros(int(0.6 * RATE)), voice])
    rest = 0.003 * rng.standard_normal(PERIOD * RATE - len(page))
    samples = np.concatenate([page, rest])
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((samples * 32767).astype("<i2").tobytes())


def poll_routes(url, stop, counts):
    while not stop.wait(1):
        for route in ROUTES:
            try:
                urllib.request.urlopen(url + route, timeout=10).read()
                counts["ok"] += 1
            except OSError:
                counts["failed"] += 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("halvora")
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--clients", type=int, default=10)
    args = parser.parse_args()
    binary = Path(args.halvora).resolve()
    periods = max(1, int(args.minutes * 60 / PERIOD))

    with tempfile.TemporaryDirectory(prefix="halvora-soak-") as tmp:
        folder = Path(tmp)
        shutil.copy2(binary, folder / "halvora")
        shutil.copytree(binary.parent / "gui", folder / "gui")
        udp, port = free_port(socket.SOCK_DGRAM), free_port()
        (folder / "config.cfg").write_text(
            "[Section1]\naudio_threshold = 1000\ntone_offset = 0.0\nmp3_bitrate = 32k\n"
            f"gui_remote_access_port = {port}\nudp_audio_enabled = 1\ninput_device_name = UDP Audio Input\n"
            f"udp_audio_bind_address = 127.0.0.1\nudp_audio_port = {udp}\nunknown_tone_detection_enabled = 0\n")
        (folder / "tones.cfg").write_text(
            "[Tone1]\ndescription = Soak\natone = 1000.0\nbtone = 1500.0\natonelength = 1.0\nbtonelength = 3.0\n"
            "ignore_after = 10\nrecord_seconds = 2\nrelease_time = 1\n")
        write_period(folder / "period.wav")
        station = subprocess.Popen([str(folder / "halvora"), "-c", "config.cfg"], cwd=folder,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        url = f"http://127.0.0.1:{port}"
        log = folder / "logfiles" / "Halvora.log"
        samples = []
        try:
            wait_for_web_server(url)
            while "Audio below threshold" not in (log.read_text(errors="replace") if log.exists() else ""):
                time.sleep(0.2)  # the detection loop reads: the first page is heard whole
            started = time.time()
            sender = subprocess.Popen([str(binary.parent / "halvora-send"), "--to", f"127.0.0.1:{udp}", "--raw",
                                       "--rate", str(RATE), "--wav", str(folder / "period.wav"),
                                       "--repeat", str(periods)], stdout=subprocess.DEVNULL)
            clients = subprocess.Popen(["node", str(ROOT / "bench" / "web_clients.js"), url, str(args.clients),
                                        str(int(periods * PERIOD))], stdout=subprocess.PIPE, text=True)
            stop, counts = threading.Event(), {"ok": 0, "failed": 0}
            poller = threading.Thread(target=poll_routes, args=(url, stop, counts), daemon=True)
            poller.start()
            print("minute  sent  found  complete  files  rss_kib  threads  fds", flush=True)
            while sender.poll() is None:
                time.sleep(60 - (time.time() - started) % 60)
                text = log.read_text(errors="replace")
                row = {
                    "minute": round((time.time() - started) / 60),
                    "sent": min(periods, int((time.time() - started) / PERIOD)),
                    "found": text.count("Soak Tone Set Found"),
                    "complete": text.count("RECORDING COMPLETE for"),
                    "files": len(list((folder / "audio").glob("Soak_*.mp3"))),
                    "rss_kib": proc_status(station.pid, "VmRSS"),
                    "threads": proc_status(station.pid, "Threads"),
                    "fds": len(os.listdir(f"/proc/{station.pid}/fd")),
                }
                samples.append(row)
                print("{minute:6}  {sent:4}  {found:5}  {complete:8}  {files:5}  {rss_kib:7}  {threads:7}  {fds:3}"
                      .format(**row), flush=True)
            time.sleep(PERIOD)  # the last recording ends
            stop.set()
            poller.join()
            client_report = json.loads(clients.communicate(timeout=120)[0].strip().splitlines()[-1])
            text = log.read_text(errors="replace")
            final = {"found": text.count("Soak Tone Set Found"), "complete": text.count("RECORDING COMPLETE for"),
                     "files": len(list((folder / "audio").glob("Soak_*.mp3"))),
                     "warnings": sum(" - WARNING - " in line for line in text.splitlines()),
                     "errors": sum(" - ERROR - " in line for line in text.splitlines()),
                     "warning_and_error_lines": [line.split(" - ", 4)[-1][:200] for line in text.splitlines()
                                                 if " - WARNING - " in line or " - ERROR - " in line][:10]}
        finally:
            station.terminate()
            code = station.wait(timeout=30)

    warm = samples[min(len(samples) - 1, 4)]  # after five minutes
    last = samples[-1]
    print(json.dumps({
        "pages_sent": periods, **final, "exit_status": code,
        "route_requests": counts, "socket_io": client_report,
        "growth_after_warm_up": {k: last[k] - warm[k] for k in ("rss_kib", "threads", "fds")},
        "at_warm_up": {k: warm[k] for k in ("minute", "rss_kib", "threads", "fds")},
    }, indent=2))


if __name__ == "__main__":
    main()
