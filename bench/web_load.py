#!/usr/bin/python3
"""The web server under load while the station listens live.

A tone plays into a PulseAudio null sink that the station captures; N Socket.IO clients (the
official client, upgraded to WebSocket) stay connected while wrk drives GET /api/freq as fast as
it can. Reports requests per second and latency (wrk), how the "audio_data" broadcasts reached
the clients (spread of one broadcast over the clients, gaps at a client), the detection loop's
cadence lines written during the load (blocks read late), and the station's memory and CPU.

    /usr/bin/python3 bench/web_load.py build/halvora [--clients 50] [--seconds 60]
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "integration"))
from pulse import SINK, PulseServer  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_status(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])  # kB
    return 0


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("halvora")
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--connections", type=int, default=20, help="wrk connections")
    args = parser.parse_args()
    binary = Path(args.halvora).resolve()

    with tempfile.TemporaryDirectory(prefix="halvora-web-load-") as tmp:
        folder = Path(tmp) / "station"
        folder.mkdir()
        shutil.copy2(binary, folder / "halvora")
        shutil.copytree(binary.parent / "gui", folder / "gui")
        port = free_port()
        (folder / "config.cfg").write_text(
            "[Section1]\naudio_threshold = 1000\ntone_offset = 0.0\nmp3_bitrate = 32k\n"
            f"gui_remote_access_port = {port}\ninput_device_name = pulse - {SINK}.monitor\n"
            "unknown_tone_detection_enabled = 0\n")
        pulse = PulseServer(Path(tmp) / "pulse").start()
        pulse.play_tone(1000, seconds=args.seconds + 300)
        station = subprocess.Popen([str(folder / "halvora"), "-c", "config.cfg"], cwd=folder, env=pulse.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        url = f"http://127.0.0.1:{port}"
        try:
            for _ in range(300):
                try:
                    urllib.request.urlopen(url + "/api/version", timeout=1).read()
                    break
                except OSError:
                    time.sleep(0.2)
            idle_rss = proc_status(station.pid, "VmRSS")
            clients = subprocess.Popen(["node", str(ROOT / "bench" / "web_clients.js"), url, str(args.clients),
                                        str(args.seconds + 10)], stdout=subprocess.PIPE, text=True)
            time.sleep(5)
            log = folder / "logfiles" / "Halvora.log"
            log_offset = log.stat().st_size
            cpu_before, t_before = cpu_seconds(station.pid), time.time()
            rss_peak = 0
            wrk = subprocess.Popen(["wrk", "-t2", f"-c{args.connections}", f"-d{args.seconds}s", "--latency",
                                    url + "/api/freq"], stdout=subprocess.PIPE, text=True)
            while wrk.poll() is None:
                rss_peak = max(rss_peak, proc_status(station.pid, "VmRSS"))
                time.sleep(1)
            cpu = (cpu_seconds(station.pid) - cpu_before) / (time.time() - t_before)
            wrk_out = wrk.stdout.read()
            client_report = json.loads(clients.communicate(timeout=60)[0].strip().splitlines()[-1])
            # The cadence line after the load covers its last seconds.
            deadline = time.time() + 70
            while time.time() < deadline and "Loop cadence" not in log.read_text()[log_offset:]:
                time.sleep(1)
            cadence = re.findall(r".*Loop cadence.*", log.read_text()[log_offset:])
            threads = proc_status(station.pid, "Threads")
        finally:
            station.terminate()
            station.wait(timeout=15)
            pulse.stop()

    rps = re.search(r"Requests/sec:\s+([\d.]+)", wrk_out)
    latency = dict(re.findall(r"^\s+(50|90|99)%\s+(\S+)", wrk_out, re.M))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", wrk_out)
    report = {
        "requests_per_second": float(rps.group(1)) if rps else None,
        "request_latency": latency,
        "wrk_errors": errors.group(0) if errors else "none",
        "socket_io": client_report,
        "loop_cadence": [line.split(" - ", 4)[-1] for line in cadence],
        "rss_kib": {"idle": idle_rss, "peak_under_load": rss_peak},
        "threads": threads,
        "cpu_cores_used": round(cpu, 2),
    }
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
