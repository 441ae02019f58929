"""Switching and refreshing the audio devices of the running program, by the operator through
the routes and by PulseAudio sinks that come and go, with two null sinks playing their own
tones."""
import json
import signal
import subprocess
import time

from conftest import MINIMAL_SETTINGS
from pulse import SINK
from web_client import request, start_with_built_gui

SECOND = "second_sink"
# The steady test tones would otherwise be reported as unknown long tones, and the alerts they
# start would (rightly) hold device changes back.
SETTINGS = f"input_device_name = pulse - {SINK}.monitor\nlog_level = DEBUG\nunknown_tone_detection_enabled = 0\n"


def post(port, path, value=None):
    body = None if value is None else json.dumps({"value": value})
    status, answer = request(port, "POST", path, body=body)
    assert status == 200, answer
    return json.loads(answer)


def get(port, path):
    status, answer = request(port, "GET", path)
    assert status == 200, answer
    return json.loads(answer)


def wait_for_frequency(station, port, target, timeout=30):
    """Waits until /api/freq reports `target` (within 2 %) three times in a row."""
    deadline = time.time() + timeout
    seen, in_a_row = [], 0
    while time.time() < deadline and in_a_row < 3:
        assert station.proc.poll() is None, station.log()[-4000:]
        f = float(get(port, "/api/freq"))
        seen.append(round(f))
        in_a_row = in_a_row + 1 if abs(f - target) <= target * 0.02 else 0
        time.sleep(0.25)
    assert in_a_row == 3, f"{target} Hz not heard; /api/freq said {seen[-20:]}"


def pactl(pulse, *args):
    return subprocess.run(["pactl", *args], env=pulse.env, check=True, capture_output=True,
                          text=True).stdout.strip()


def play_into(pulse, sink, frequency):
    player = subprocess.Popen(
        ["sox", "-q", "-n", "-r", "11025", "-c", "1", "-b", "16", "-t", "pulseaudio", sink,
         "synth", "120", "sine", str(frequency), "vol", "0.5"],
        env=pulse.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pulse.players.append(player)


def wait_until(station, condition, timeout=30):
    deadline = time.time() + timeout
    while not condition():
        assert time.time() < deadline, station.log()[-4000:]
        assert station.proc.poll() is None, station.log()[-4000:]
        time.sleep(0.1)


def device_lists(port):
    answer = get(port, "/api/squelch_level")
    return answer[1], answer[2]


def test_the_operator_switches_inputs_and_refreshes(station, pulse, halvora_binary):
    station.env = pulse.env
    pactl(pulse, "load-module", "module-null-sink", f"sink_name={SECOND}")
    pulse.play_tone(1000)
    play_into(pulse, SECOND, 1500)
    port = start_with_built_gui(station, halvora_binary, SETTINGS)
    settings = station.folder / "config.cfg"
    wait_for_frequency(station, port, 1000)

    # To the other sink's monitor: its tone is heard, and the choice is saved.
    assert post(port, "/api/audio_input_device", f"pulse - {SECOND}.monitor") == {"status": "success"}
    wait_for_frequency(station, port, 1500)
    assert f"input_device_name = pulse - {SECOND}.monitor\n" in settings.read_text()
    assert "Device functionality test passed for 'pulse - second_sink.monitor'" in station.log()

    # A device that is not there: the error, the previous device still in use, the file untouched.
    saved = settings.read_bytes()
    answer = post(port, "/api/audio_input_device", "pulse - missing.monitor")
    assert answer == {"status": "error", "message": "Failed to switch to device 'pulse - missing.monitor': "
                      "Device 'pulse - missing.monitor' not found in device list"}
    assert "Successfully recovered with previous input device" in station.log()
    wait_for_frequency(station, port, 1500)
    assert settings.read_bytes() == saved

    # A manual refresh answers the lists it found, which the GUI's device lists then show.
    answer = post(port, "/api/refresh_devices")
    assert answer["status"] == "success", answer
    inputs, outputs = answer["input_devices"], answer["output_devices"]
    assert answer["message"] == \
        f"Device refresh completed. Found {len(inputs)} input and {len(outputs)} output devices."
    assert {f"pulse - {SINK}.monitor", f"pulse - {SECOND}.monitor"} <= set(inputs)
    assert {f"pulse - {SINK}", f"pulse - {SECOND}"} <= set(outputs)
    gui_inputs, gui_outputs = device_lists(port)
    assert gui_inputs == ["UDP Audio Input", "RTP via UDP", *inputs] and gui_outputs == outputs
    assert "Audio topology refresh completed (api_refresh_devices)" in station.log()
    wait_for_frequency(station, port, 1500)  # the refreshed stream is on the chosen device again

    code, _, _ = station.stop(signal.SIGTERM)
    assert code == 0


def test_a_sink_plugged_in_and_out_refreshes_the_devices_once_each(station, pulse, halvora_binary):
    station.env = pulse.env
    pulse.play_tone(1000)
    port = start_with_built_gui(station, halvora_binary, SETTINGS)
    station.wait_for_log("PulseAudio device change notifications registered")
    wait_for_frequency(station, port, 1000)

    done = "Audio topology refresh completed (pulseaudio_device_notification)"
    for step, change in enumerate(["plug", "unplug"], start=1):
        offset = len(station.log())
        if change == "plug":
            module = pactl(pulse, "load-module", "module-null-sink", "sink_name=third_sink")
        else:
            pactl(pulse, "unload-module", module)
        wait_until(station, lambda: station.log().count(done) >= step)
        time.sleep(3)  # a second refresh would have come by now
        log = station.log()[offset:]
        assert log.count(done) == 1, log[-4000:]
        assert log.count("Event refresh_audio_device_ui: {}") == 1
        assert log.count('Event status_line: {"message":"Audio devices refreshed (device change)."}') == 1
        inputs, outputs = device_lists(port)
        assert ("pulse - third_sink.monitor" in inputs) == (change == "plug")
        assert ("pulse - third_sink" in outputs) == (change == "plug")
        wait_for_frequency(station, port, 1000)  # capture resumed on the configured device

    code, _, _ = station.stop(signal.SIGTERM)
    assert code == 0
