#!/usr/bin/python3
"""How soon a page reaches the station's outputs: a live station fed pages over UDP by
halvora-send, a webhook receiver (HTTPS, test CA, signed posts) and a mosquitto broker (TLS,
password) with a subscriber, all on loopback. For each page, the time from the end of its tones
(and from the station's recognition, the event's own time) to the page event's arrival at the
webhook and at the MQTT subscriber.

    /usr/bin/python3 bench/outputs_latency.py build/halvora [--pages 10]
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
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "integration"))
from bench_station import free_port, send_bench_page, udp_station_settings  # noqa: E402
from mqtt_broker import PASSWORD, USER, Broker  # noqa: E402
from test_outputs import WebhookReceiver  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("halvora")
    parser.add_argument("--pages", type=int, default=10)
    args = parser.parse_args()
    binary = Path(args.halvora).resolve()

    with tempfile.TemporaryDirectory(prefix="halvora-outputs-") as tmp:
        folder = Path(tmp) / "station"
        folder.mkdir()
        shutil.copy2(binary, folder / "halvora")
        receiver = WebhookReceiver(Path(tmp) / "webhook-ca")
        broker = Broker(Path(tmp) / "broker").start()
        # The station trusts both test CAs.
        (folder / "cacert.pem").write_bytes(receiver.ca.read_bytes() + broker.ca.read_bytes())
        udp = free_port(kind=socket.SOCK_DGRAM)
        (folder / "config.cfg").write_text(udp_station_settings(udp))
        (folder / "tones.cfg").write_text("[Tone1]\ndescription = Bench\natone = 1000\nbtone = 1500\n"
                                          "atonelength = 1\nbtonelength = 3\nrecord_seconds = 2\nignore_after = 5\n")
        (folder / "outputs.cfg").write_text(
            f"[Webhook bench]\nurl = {receiver.url('/hook')}\nsecret = bench-secret\nevents = page\n\n"
            f"[MQTT]\nhost = localhost\nport = {broker.port}\ntls = 1\nusername = {USER}\npassword = {PASSWORD}\n")
        subscriber_output = open(Path(tmp) / "subscriber.txt", "w")
        subscriber = subprocess.Popen(
            ["mosquitto_sub", "-h", "localhost", "-p", str(broker.port), "--cafile", str(broker.ca), "-u", USER,
             "-P", PASSWORD, "-t", "halvora/+/page", "-q", "1", "-F", "%U %p"], stdout=subscriber_output)
        # The certificate-bundle download at start-up goes to a dead proxy: the test CAs stay.
        env = dict(os.environ, https_proxy="http://127.0.0.1:9", HTTPS_PROXY="http://127.0.0.1:9",
                   no_proxy="127.0.0.1,localhost", NO_PROXY="127.0.0.1,localhost")
        station = subprocess.Popen([str(folder / "halvora"), "-c", "config.cfg"], cwd=folder, env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        from_tones = {"webhook": [], "mqtt": []}
        from_recognition = {"webhook": [], "mqtt": []}
        try:
            log = folder / "logfiles" / "Halvora.log"
            deadline = time.time() + 60
            while "MQTT: connected" not in (log.read_text() if log.exists() else ""):
                assert time.time() < deadline, "the station did not reach the broker"
                time.sleep(0.2)
            for page in range(args.pages):
                tones_end = send_bench_page(binary, udp, tail=3)
                arrived, _, body = wait_for_nth(receiver, page)
                recognised = json.loads(body)["unix_time"]
                from_tones["webhook"].append(arrived - tones_end)
                from_recognition["webhook"].append(arrived - recognised)
                line = wait_for_line(Path(tmp) / "subscriber.txt", page)
                mqtt_arrived = float(line.split(" ", 1)[0])
                from_tones["mqtt"].append(mqtt_arrived - tones_end)
                from_recognition["mqtt"].append(mqtt_arrived - recognised)
                time.sleep(6)  # past ignore_after
        finally:
            station.terminate()
            station.wait(timeout=30)
            subscriber.kill()
            subscriber.wait()
            subscriber_output.close()
            broker.close()
            receiver.stop()

    def summary(values):
        return {"median_s": round(statistics.median(values), 3), "max_s": round(max(values), 3),
                "min_s": round(min(values), 3)}
    print(json.dumps({"pages": args.pages,
                      "tones_end_to_webhook": summary(from_tones["webhook"]),
                      "tones_end_to_mqtt": summary(from_tones["mqtt"]),
                      "recognition_to_webhook": summary(from_recognition["webhook"]),
                      "recognition_to_mqtt": summary(from_recognition["mqtt"])}, indent=2))


def wait_for_nth(receiver, n, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        hits = [(t, h, b) for t, p, h, b in list(receiver.requests) if p == "/hook"]
        if len(hits) > n:
            return hits[n]
        time.sleep(0.02)
    raise AssertionError(f"page {n + 1} did not reach the webhook")


def wait_for_line(path, n, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        lines = [line for line in path.read_text().splitlines() if line.strip()]
        if len(lines) > n:
            return lines[n]
        time.sleep(0.02)
    raise AssertionError(f"page {n + 1} did not reach the MQTT subscriber")


if __name__ == "__main__":
    main()
