"""MQTT: a real mosquitto broker (TLS with a test CA, a password file): pages and recordings on
their topics, the retained status and the last will, and every event delivered once and in order
after the broker was away for 30 s while pages arrived."""
import json
import shutil
import signal
import subprocess
import time

import pytest

from conftest import free_port
from mqtt_broker import PASSWORD, USER, Broker
from test_network_audio import free_udp_port
from test_outputs import TONES
from test_service import network_settings


@pytest.fixture
def broker(tmp_path):
    b = Broker(tmp_path / "broker").start()
    yield b
    b.close()


def wait_until(check, timeout, what):
    deadline = time.time() + timeout
    while not check():
        assert time.time() < deadline, what()
        time.sleep(0.1)


def send(halvora_binary, udp, *page):
    subprocess.run([str(halvora_binary.parent / "halvora-send"), "--to", f"127.0.0.1:{udp}", "--lead-in", "0.5",
                    *page], check=True, capture_output=True)


def test_events_reach_their_topics_once_and_in_order_across_a_broker_outage(station, broker, halvora_binary):
    udp, port = free_udp_port(), free_port()
    station.write_settings(network_settings(udp, port) + "instance_id = Engine 7/B\n")
    (station.folder / "tones.cfg").write_text(TONES)
    (station.folder / "outputs.cfg").write_text(
        f"[MQTT]\nhost = localhost\nport = {broker.port}\ntls = 1\nusername = {USER}\npassword = {PASSWORD}\n"
        "topic_prefix = county/fire/\n")
    shutil.copy(broker.ca, station.folder / "cacert.pem")
    station.env = dict(station.env, https_proxy="http://127.0.0.1:9", HTTPS_PROXY="http://127.0.0.1:9",
                       no_proxy="127.0.0.1,localhost", NO_PROXY="127.0.0.1,localhost")
    broker.subscribe("board", topic="county/fire/#")
    station.start()
    station.wait_for_log(f"MQTT: connected to localhost:{broker.port}", timeout=30)
    base = "county/fire/Engine_7_B"

    # The status is retained: a subscriber that comes later still reads "online".
    late = broker.subscribe("late", topic=f"{base}/status", persistent=False, count=1)
    late.wait(timeout=15)
    assert broker.received("late") == [(f"{base}/status", "online")]

    send(halvora_binary, udp, "--two-tone", "1000:1.0,1500:3.0")
    station.wait_for_log("RECORDING COMPLETE", timeout=60)
    wait_until(lambda: len(broker.received("board")) >= 3, 20, lambda: broker.received("board"))
    assert station.log().count("MQTT: lost the broker") == 0

    # The broker goes away for 30 s; two pages arrive meanwhile and are recorded.
    broker.stop()
    down = time.time()
    station.wait_for_log("MQTT: lost the broker", timeout=10)
    send(halvora_binary, udp, "--long-tone", "1200:8")
    station.wait_for_log("County Fire Longtone Tone Set Found", timeout=30)
    time.sleep(max(0.0, 30 - (time.time() - down)))
    broker.start()
    station.wait_for_log("RECORDING COMPLETE for Alert(1 groups: County Fire Longtone)", timeout=60)
    assert station.log().count("MQTT: lost the broker") == 1  # one warning per outage, not per retry

    def events_received():
        return [r for r in broker.received("board") if not r[0].endswith("/status")]
    wait_until(lambda: len(events_received()) >= 4, 90, lambda: (broker.received("board"), station.log()[-3000:]))
    time.sleep(2)
    received = broker.received("board")
    assert received[0] == (f"{base}/status", "online")
    events = [(topic, json.loads(payload)) for topic, payload in received if not topic.endswith("/status")]
    assert [(t.rsplit("/", 1)[1], e["event"]) for t, e in events] == [
        ("page", "page"), ("recording", "recording"), ("page", "page"), ("recording", "recording")]
    assert [e.get("tone_set") or e["tone_sets"][0] for _, e in events] == [
        "Station 1 All Call", "Station 1 All Call", "County Fire Longtone", "County Fire Longtone"]
    times = [e["unix_time"] for _, e in events]
    assert times == sorted(times)
    assert all(e["instance_id"] == "Engine 7/B" for _, e in events)

    # Killed: the broker publishes the last will.
    station.proc.send_signal(signal.SIGKILL)
    station.proc.wait()
    wait_until(lambda: broker.received("board")[-1] == (f"{base}/status", "offline"), 20,
               lambda: broker.received("board"))
    assert PASSWORD not in station.log()
