#!/usr/bin/python3
"""A long run of a live station, faster than real time if asked: a continuous stream over UDP
with a page every 10 s of audio, in turn a two-tone, a long-tone and a five-tone page, each with
a voice message and then quiet; the outputs on (a webhook on an HTTPS receiver and an MQTT broker
with TLS, both on loopback); 8 Socket.IO clients connected throughout and the GUI's routes
polled every 2 s. Every minute it prints the pages sent, recognised and recorded, and the
station's memory (RSS), threads and open descriptors; at the end a summary with the spread of
each after the warm-up. A station that runs for months must stay flat.

    /usr/bin/python3 bench/soak.py build/halvora [--minutes 60] [--speed 1] [--warm-up 10]

--minutes is audio time; --speed 4 sends the audio four times as fast as real time (6 hours of
audio in 90 minutes: --minutes 360 --speed 4). --warm-up is in minutes of the run (wall time).
"""
import argparse
import json
import os
import shlex
import signal
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import wave
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "integration"))
from bench_station import free_port, proc_status, wait_for_web_server  # noqa: E402
from mqtt_broker import PASSWORD, USER, Broker  # noqa: E402
from test_outputs import WebhookReceiver  # noqa: E402

RATE = 11025
PAGE_EVERY = 10  # seconds of audio from one page to the next
KINDS = 3  # two-tone, long-tone, five-tone: one period of the stream holds one of each
ROUTES = ["/api/freq", "/api/audio_level", "/api/alert_status", "/api/version", "/api/audio_files",
          "/api/udp_audio_status", "/api/log_files"]
TONES = """[Tone1]
description = Soak Two
atone = 1000.0
btone = 1500.0
atonelength = 1.0
btonelength = 3.0
ignore_after = {ignore_after}
record_seconds = 3
release_time = 1

[Longtone1]
description = Soak Long
longtone = 1200.0
longtonelength = 3
ignore_after = {ignore_after}
record_seconds = 3
release_time = 1

[FiveTone1]
description = Soak Five
code = 12345
ignore_after = {ignore_after}
record_seconds = 3
release_time = 1
"""
NAMES = ("Soak Two", "Soak Long", "Soak Five")


def tones_of(binary, folder, name, *page):
    """The samples of one page as halvora-send makes it."""
    path = folder / f"{name}.wav"
    subprocess.run([str(binary.parent / "halvora-send"), "--write", str(path), "--rate", str(RATE), *page],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with wave.open(str(path)) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(float) / 32767


def write_period(binary, folder):
    """One period of the stream: each kind of page, a 0.6 s pause and 4 s of a voice-like
    sound, then low noise up to the next page."""
    rng = np.random.default_rng(7)
    t = np.arange(4 * RATE) / RATE
    voice = 0.25 * (np.sin(2 * np.pi * 310 * t) + 0.6 * np.sin(2 * np.pi * 470 * t)) / 1.6 \
        * (0.65 + 0.35 * np.sin(2 * np.pi * 3 * t))
    pages = [tones_of(binary, folder, "two", "--two-tone", "1000:1.0,1500:3.0"),
             tones_of(binary, folder, "long", "--long-tone", "1200:4"),
             tones_of(binary, folder, "five", "--five-tone", "12345")]
    parts = []
    for page in pages:
        sound = np.concatenate([page, np.zeros(int(0.6 * RATE)), voice])
        parts += [sound, 0.003 * rng.standard_normal(PAGE_EVERY * RATE - len(sound))]
    samples = np.concatenate(parts)
    with wave.open(str(folder / "period.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((samples * 32767).astype("<i2").tobytes())


def station_pid(pid, program):
    """The station's own process: `pid`, or the first descendant that runs `program` (under a
    wrapper such as heaptrack)."""
    pending = [pid]
    while pending:
        candidate = pending.pop(0)
        try:
            if Path(f"/proc/{candidate}/exe").resolve() == program.resolve():
                return candidate
            pending += [int(c) for c in Path(f"/proc/{candidate}/task/{candidate}/children").read_text().split()]
        except OSError:
            pass
    return pid


def poll_routes(url, stop, counts):
    while not stop.wait(2):
        for route in ROUTES:
            try:
                urllib.request.urlopen(url + route, timeout=10).read()
                counts["ok"] += 1
            except OSError:
                counts["failed"] += 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("halvora")
    parser.add_argument("--minutes", type=float, default=60, help="minutes of audio")
    parser.add_argument("--speed", type=float, default=1, help="pace of the stream (1: real time)")
    parser.add_argument("--warm-up", type=float, default=10, help="minutes of the run left out of the spread")
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--wrap", default="", help="a command the station runs under, e.g. 'heaptrack -o /tmp/soak'")
    args = parser.parse_args()
    binary = Path(args.halvora).resolve()
    periods = max(1, int(args.minutes * 60 / (PAGE_EVERY * KINDS)))
    wall_seconds = periods * PAGE_EVERY * KINDS / args.speed

    with tempfile.TemporaryDirectory(prefix="halvora-soak-") as tmp:
        folder = Path(tmp) / "station"
        folder.mkdir()
        shutil.copy2(binary, folder / "halvora")
        shutil.copytree(binary.parent / "gui", folder / "gui")
        receiver = WebhookReceiver(Path(tmp) / "webhook-ca")
        broker = Broker(Path(tmp) / "broker").start()
        (folder / "cacert.pem").write_bytes(receiver.ca.read_bytes() + broker.ca.read_bytes())
        udp, port = free_port(socket.SOCK_DGRAM), free_port()
        (folder / "config.cfg").write_text(
            "[Section1]\naudio_threshold = 1000\ntone_offset = 0.0\nmp3_bitrate = 32k\n"
            f"gui_remote_access_port = {port}\nudp_audio_enabled = 1\ninput_device_name = UDP Audio Input\n"
            f"udp_audio_bind_address = 127.0.0.1\nudp_audio_port = {udp}\nunknown_tone_detection_enabled = 0\n")
        # A set comes again after 30 s of audio; it is held back for half that time of the run.
        (folder / "tones.cfg").write_text(TONES.format(ignore_after=max(1, int(PAGE_EVERY * KINDS / args.speed / 2))))
        (folder / "outputs.cfg").write_text(
            f"[Webhook soak]\nurl = {receiver.url('/hook')}\nsecret = soak-secret\n\n"
            f"[MQTT]\nhost = localhost\nport = {broker.port}\ntls = 1\nusername = {USER}\npassword = {PASSWORD}\n")
        write_period(binary, folder)
        # The certificate-bundle download at start-up goes to a dead proxy: the test CAs stay.
        env = dict(os.environ, https_proxy="http://127.0.0.1:9", HTTPS_PROXY="http://127.0.0.1:9",
                   no_proxy="127.0.0.1,localhost", NO_PROXY="127.0.0.1,localhost")
        station = subprocess.Popen(shlex.split(args.wrap) + [str(folder / "halvora"), "-c", "config.cfg"],
                                   cwd=folder, env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        url = f"http://127.0.0.1:{port}"
        log = folder / "logfiles" / "Halvora.log"
        samples = []
        sender = clients = None
        pid = station.pid
        try:
            wait_for_web_server(url)
            while "MQTT: connected" not in (log.read_text(errors="replace") if log.exists() else ""):
                time.sleep(0.2)
            pid = station_pid(station.pid, folder / "halvora")
            started = time.time()
            sender = subprocess.Popen([str(binary.parent / "halvora-send"), "--to", f"127.0.0.1:{udp}", "--raw",
                                       "--rate", str(RATE), "--wav", str(folder / "period.wav"),
                                       "--speed", str(args.speed), "--repeat", str(periods)],
                                      stdout=subprocess.DEVNULL)
            clients = subprocess.Popen(["node", str(ROOT / "bench" / "web_clients.js"), url, str(args.clients),
                                        str(int(wall_seconds) + 30)], stdout=subprocess.PIPE, text=True)
            stop, counts = threading.Event(), {"ok": 0, "failed": 0}
            poller = threading.Thread(target=poll_routes, args=(url, stop, counts), daemon=True)
            poller.start()
            print("minute  audio_min   sent  found  complete  files  rss_kib  threads  fds", flush=True)
            while sender.poll() is None:
                time.sleep(60 - (time.time() - started) % 60)
                text = log.read_text(errors="replace")
                elapsed = time.time() - started
                row = {
                    "minute": round(elapsed / 60),
                    "audio_minute": round(elapsed * args.speed / 60),
                    "sent": min(periods * KINDS, int(elapsed * args.speed / PAGE_EVERY)),
                    "found": sum(text.count(f"{name} Tone Set Found") + text.count(f"set match found: {name}")
                                 for name in NAMES),
                    "complete": text.count("RECORDING COMPLETE for"),
                    "files": len(list((folder / "audio").glob("Soak_*.mp3"))),
                    "rss_kib": proc_status(pid, "VmRSS"),
                    "threads": proc_status(pid, "Threads"),
                    "fds": len(os.listdir(f"/proc/{pid}/fd")),
                }
                samples.append(row)
                print("{minute:6}  {audio_minute:9}  {sent:5}  {found:5}  {complete:8}  {files:5}  {rss_kib:7}  "
                      "{threads:7}  {fds:3}".format(**row), flush=True)
            time.sleep(10)  # the last recording ends
            stop.set()
            poller.join()
            client_report = json.loads(clients.communicate(timeout=120)[0].strip().splitlines()[-1])
            text = log.read_text(errors="replace")
            lines = text.splitlines()
            final = {"complete": text.count("RECORDING COMPLETE for"),
                     "files": len(list((folder / "audio").glob("Soak_*.mp3"))),
                     "webhook_posts": sum(1 for r in list(receiver.requests) if r[1] == "/hook"),
                     "warnings": sum(" - WARNING - " in line for line in lines),
                     "errors": sum(" - ERROR - " in line for line in lines),
                     "warning_and_error_lines": [line.split(" - ", 4)[-1][:200] for line in lines
                                                 if " - WARNING - " in line or " - ERROR - " in line][:10]}
        finally:
            for proc in (sender, clients):
                if proc and proc.poll() is None:
                    proc.kill()
            os.kill(pid, signal.SIGTERM)  # the station itself, also under a wrapper
            code = station.wait(timeout=120)
            broker.close()
            receiver.stop()

    after = [row for row in samples if row["minute"] >= args.warm_up] or samples[-1:]
    print(json.dumps({
        "pages_sent": periods * KINDS, "speed": args.speed, **final, "exit_status": code,
        "route_requests": counts, "socket_io": client_report,
        "after_warm_up": {k: {"first": after[0][k], "last": after[-1][k],
                              "spread": max(r[k] for r in after) - min(r[k] for r in after)}
                          for k in ("rss_kib", "threads", "fds")},
        "warm_up_minutes": args.warm_up,
    }, indent=2))


if __name__ == "__main__":
    main()
