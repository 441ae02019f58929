#!/usr/bin/python3
"""The web server under load while the station listens live.

A tone plays into a PulseAudio null sink that the station captures; N Socket.IO clients (the
official client, upgraded to WebSocket) stay connected while wrk drives GET /api/freq as fast as
it can. Reports requests per second and latency (wrk), how the "audio_data" broadcasts reached
the clients (spread of one broadcast over the clients, gaps at a client), the detection loop's
cadence lines written during the load (blocks read late), and the station's memory and CPU.

Meanwhile --idle connections (300 by default) sit open, half of them in the middle of a request
they never finish, opened again whenever the server closes them; a probe opens a fresh
connection twice a second and times one ordinary request beside all that.

    /usr/bin/python3 bench/web_load.py build/halvora [--clients 50] [--seconds 60] [--idle 300]
"""
import argparse
import json
import re
import shutil
import socket
import subprocess
import statistics
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "integration"))
from bench_station import cpu_seconds, free_port, proc_status, wait_for_web_server  # noqa: E402
from pulse import SINK, PulseServer  # noqa: E402


class IdleConnections:
    """Keeps `count` connections open to the server, half of them with an unfinished request."""

    def __init__(self, port, count):
        self.port, self.count, self.stop = port, count, threading.Event()
        self.reopened = 0
        self.thread = threading.Thread(target=self.run, daemon=True)

    def open_one(self, i):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        if i % 2:
            s.sendall(f"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n".encode())
        s.setblocking(False)
        return s

    def run(self):
        held = [self.open_one(i) for i in range(self.count)]
        while not self.stop.wait(1):
            for i, s in enumerate(held):
                try:
                    if s.recv(1) == b"":
                        raise ConnectionError
                except BlockingIOError:
                    continue
                except OSError:
                    s.close()
                    held[i] = self.open_one(i)
                    self.reopened += 1
        for s in held:
            s.close()


def probe_latency(port, stop, samples):
    while not stop.wait(0.5):
        start = time.perf_counter()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(f"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
                while s.recv(65536):
                    pass
            samples.append(time.perf_counter() - start)
        except OSError:
            samples.append(float("inf"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("halvora")
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--connections", type=int, default=20, help="wrk connections")
    parser.add_argument("--idle", type=int, default=300, help="idle and unfinished connections held open")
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
            wait_for_web_server(url)
            idle_rss = proc_status(station.pid, "VmRSS")
            idle_threads = proc_status(station.pid, "Threads")
            clients = subprocess.Popen(["node", str(ROOT / "bench" / "web_clients.js"), url, str(args.clients),
                                        str(args.seconds + 10)], stdout=subprocess.PIPE, text=True)
            time.sleep(5)
            log = folder / "logfiles" / "Halvora.log"
            log_offset = log.stat().st_size
            cpu_before, t_before = cpu_seconds(station.pid), time.time()
            rss_peak = 0
            idle = IdleConnections(port, args.idle)
            idle.thread.start()
            probe_stop, probe_samples = threading.Event(), []
            probe = threading.Thread(target=probe_latency, args=(port, probe_stop, probe_samples), daemon=True)
            probe.start()
            wrk = subprocess.Popen(["wrk", "-t2", f"-c{args.connections}", f"-d{args.seconds}s", "--latency",
                                    url + "/api/freq"], stdout=subprocess.PIPE, text=True)
            while wrk.poll() is None:
                rss_peak = max(rss_peak, proc_status(station.pid, "VmRSS"))
                time.sleep(1)
            threads = proc_status(station.pid, "Threads")
            probe_stop.set()
            idle.stop.set()
            probe.join()
            idle.thread.join()
            cpu = (cpu_seconds(station.pid) - cpu_before) / (time.time() - t_before)
            wrk_out = wrk.stdout.read()
            client_report = json.loads(clients.communicate(timeout=60)[0].strip().splitlines()[-1])
            # The cadence line after the load covers its last seconds.
            deadline = time.time() + 70
            while time.time() < deadline and "Loop cadence" not in log.read_text()[log_offset:]:
                time.sleep(1)
            cadence = re.findall(r".*Loop cadence.*", log.read_text()[log_offset:])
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
        "threads": {"idle": idle_threads, "under_load": threads},
        "beside_idle_connections": {
            "held": args.idle, "reopened_after_server_closed": idle.reopened,
            "probe_requests": len(probe_samples),
            "probe_latency_ms": {
                "median": round(statistics.median(probe_samples) * 1000, 1) if probe_samples else None,
                "max": round(max(probe_samples) * 1000, 1) if probe_samples else None}},
        "cpu_cores_used": round(cpu, 2),
    }
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
