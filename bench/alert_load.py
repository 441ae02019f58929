#!/usr/bin/python3
"""Many alerts at once on a live station: ten tone sets paged 11 s apart over UDP (each its own
alert, their recordings overlapping), while the detection loop must keep its pace. Reports the
alerts started and finished, the detection loop's cadence lines during the run (blocks read late)
and the station's peak memory.

    /usr/bin/python3 bench/alert_load.py build/halvora
"""
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

import numpy as np

RATE = 11025
PAIRS = [(600, 900), (700, 1050), (800, 1200), (950, 1400), (1100, 1650),
         (1250, 1850), (1400, 2100), (1600, 2350), (1800, 2600), (2000, 2900)]


def tone(freq, seconds):
    t = np.arange(int(seconds * RATE)) / RATE
    return 0.5 * np.sin(2 * np.pi * freq * t)


def voice(seconds):
    t = np.arange(int(seconds * RATE)) / RATE
    return 0.2 * (np.sin(2 * np.pi * 310 * t) + 0.6 * np.sin(2 * np.pi * 470 * t)) * (0.65 + 0.35 * np.sin(6 * np.pi * t))


def main():
    binary = Path(sys.argv[1]).resolve()
    with tempfile.TemporaryDirectory(prefix="halvora-alert-load-") as tmp:
        folder = Path(tmp)
        shutil.copy2(binary, folder / "halvora")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            udp = s.getsockname()[1]
        (folder / "config.cfg").write_text(
            "[Section1]\naudio_threshold = 1000\ntone_offset = 0.0\nmp3_bitrate = 32k\n"
            f"udp_audio_enabled = 1\ninput_device_name = UDP Audio Input\nudp_audio_bind_address = 127.0.0.1\n"
            f"udp_audio_port = {udp}\nunknown_tone_detection_enabled = 0\n")
        (folder / "tones.cfg").write_text("".join(
            f"[Tone{n}]\ndescription = Station {n}\natone = {a}.0\nbtone = {b}.0\natonelength = 1.0\n"
            f"btonelength = 3.0\nignore_after = 30\nrecord_seconds = 20\nrelease_time = 2\n\n"
            for n, (a, b) in enumerate(PAIRS, start=1)))
        # Each page: A 1 s, B 3 s, voice 7 s = 11 s; the next page follows at once.
        audio = np.concatenate([np.zeros(RATE)] + [np.concatenate([tone(a, 1), tone(b, 3), voice(7)])
                                                   for a, b in PAIRS] + [np.zeros(30 * RATE)])
        with wave.open(str(folder / "pages.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes((audio * 32767).astype("<i2").tobytes())
        station = subprocess.Popen([str(folder / "halvora"), "-c", "config.cfg"], cwd=folder,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log = folder / "logfiles" / "Halvora.log"
        try:
            while not log.exists() or "UDP Audio Source started successfully" not in log.read_text():
                time.sleep(0.2)
            subprocess.run([str(binary.parent / "halvora-send"), "--to", f"127.0.0.1:{udp}", "--raw",
                            "--rate", str(RATE), "--wav", str(folder / "pages.wav")], check=True,
                           capture_output=True)
            rss_peak = 0
            deadline = time.time() + 90
            while time.time() < deadline:
                rss_peak = max(rss_peak, int(re.search(r"VmHWM:\s+(\d+)", Path(f"/proc/{station.pid}/status").read_text()).group(1)))
                text = log.read_text()
                if text.count("RECORDING COMPLETE for") >= 10 and text.count("Loop cadence") >= 3:
                    break
                time.sleep(1)
        finally:
            station.terminate()
            station.wait(timeout=20)
        text = log.read_text()
        mp3_files = len(list((folder / "audio").glob("*.mp3")))
    print(f"alerts started: {text.count('starting new alert at')}, recordings complete: "
          f"{text.count('RECORDING COMPLETE for')}, MP3 files: {mp3_files}")
    for line in re.findall(r"Loop cadence.*", text):
        print(line)
    print(f"peak RSS {rss_peak} kB")


if __name__ == "__main__":
    main()
