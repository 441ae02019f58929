"""Speed of `halvora --scan` over one hour of 11025 Hz audio, beside multimon-ng.

The hour holds white noise above the level threshold (so every block is analysed), and every
minute a two-tone page (1 s + 3 s) and a ZVEI1 five-tone call. The tone file has 20 two-tone
sets, 5 long tones and 5 five-tone codes, with unknown-tone detection on: every detector runs.
multimon-ng decodes the same hour's five-tone calls from raw 22050 Hz audio (converted by sox
beforehand, not timed). Both are timed as CPU seconds of the child process (best of three);
the scan's peak memory is shown for a ten-minute file and for the hour.

    /usr/bin/python3 bench/scan_speed.py build/halvora
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

import numpy as np

RATE = 11025
MINUTES = 60
ZVEI1 = [2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 2800, 810, 970, 885, 2600, 680]
CODE = "12345"


def tone(freq, seconds, amplitude=0.5):
    t = np.arange(int(round(seconds * RATE))) / RATE
    return amplitude * np.sin(2 * np.pi * freq * t)


def minute_of_audio(rng):
    parts = [np.zeros(10 * RATE), tone(1000, 1.0), tone(1500, 3.0), np.zeros(10 * RATE)]
    parts += [tone(ZVEI1[int(d)], 0.07) for d in CODE]
    signal = np.concatenate(parts)
    signal = np.concatenate([signal, np.zeros(60 * RATE - signal.size)])
    return signal + rng.normal(0.0, 0.03, signal.size)  # RMS about 1000 of 32767


def write_wav(path, samples):
    pcm = np.clip(np.round(samples * 32767), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def tone_file():
    sections = []
    for i in range(20):
        a, b = (1000, 1500) if i == 0 else (600 + 37 * i, 1550 + 41 * i)
        sections.append(f"[Tone{i + 1}]\ndescription = Station {i + 1}\natone = {a}\nbtone = {b}\n"
                        "atonelength = 1\nbtonelength = 3\n")
    for i in range(5):
        sections.append(f"[Longtone{i + 1}]\ndescription = Longtone {i + 1}\n"
                        f"longtone = {900 + 111 * i}\nlongtonelength = 6\n")
    for i in range(5):
        code = CODE if i == 0 else f"6789{i}"
        sections.append(f"[FiveTone{i + 1}]\ndescription = Call {code}\ncode = {code}\n")
    return "\n".join(sections)


def run_timed(args, **kwargs):
    """CPU seconds (user + system) and standard output of one child."""
    with tempfile.TemporaryFile() as out:
        child = subprocess.Popen(args, stdout=out, stderr=subprocess.DEVNULL, **kwargs)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            raise subprocess.CalledProcessError(child.returncode, args)
        out.seek(0)
        return usage.ru_utime + usage.ru_stime, out.read().decode()


def best_of(count, args, **kwargs):
    runs = [run_timed(args, **kwargs) for _ in range(count)]
    return min(runs, key=lambda r: r[0])


def peak_memory_mib(args, **kwargs):
    """Peak resident memory of a run, measured by GNU time (a child of this interpreter would
    count the interpreter's own memory too)."""
    result = subprocess.run(["/usr/bin/time", "-f", "%M", *args], capture_output=True,
                            text=True, check=True, **kwargs)
    return int(result.stderr.strip().splitlines()[-1]) / 1024


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    halvora = Path(sys.argv[1]).resolve()
    if halvora.is_dir():
        halvora = halvora / "halvora"
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        rng = np.random.default_rng(7)
        minutes = [minute_of_audio(rng) for _ in range(MINUTES)]
        write_wav(folder / "hour.wav", np.concatenate(minutes))
        write_wav(folder / "ten.wav", np.concatenate(minutes[:10]))
        (folder / "tones.cfg").write_text(tone_file())
        subprocess.run(["sox", "-q", str(folder / "hour.wav"), "-t", "raw", "-r", "22050", "-e",
                        "signed", "-b", "16", "-c", "1", str(folder / "hour.raw")], check=True)
        seconds = MINUTES * 60.0

        options = ["--tones", "tones.cfg", "--tone-format", "ZVEI1"]
        cpu, out = best_of(3, [str(halvora), "--scan", "hour.wav"] + options, cwd=folder)
        found = [json.loads(line) for line in out.splitlines()]
        pages = sum(1 for f in found if f["kind"] == "abTone")
        calls = sum(1 for f in found if f["kind"] == "fivetone")

        rss_ten = peak_memory_mib([str(halvora), "--scan", "ten.wav"] + options, cwd=folder)
        rss_hour = peak_memory_mib([str(halvora), "--scan", "hour.wav"] + options, cwd=folder)

        mm_cpu, mm_out = best_of(3, ["multimon-ng", "-q", "-c", "-a", "ZVEI1", "-t", "raw",
                                        str(folder / "hour.raw")])
        mm_calls = sum(1 for line in mm_out.splitlines() if f"ZVEI1: {CODE}" in line)

        print(f"One hour of 11025 Hz audio: {MINUTES} two-tone pages and {MINUTES} ZVEI1 calls "
              "in noise above the threshold")
        print(f"{'decoder':<28}{'CPU s':>8}{'x real time':>14}{'pages':>8}{'calls':>8}")
        print(f"{'halvora --scan':<28}{cpu:>8.3f}{seconds / cpu:>14,.0f}{pages:>8}{calls:>8}")
        print(f"{'multimon-ng -a ZVEI1':<28}{mm_cpu:>8.3f}{seconds / mm_cpu:>14,.0f}{'-':>8}"
              f"{mm_calls:>8}")
        print(f"halvora is {mm_cpu / cpu:.1f}x as fast as multimon-ng")
        print(f"peak memory of the scan: {rss_ten:.1f} MiB for 10 minutes, "
              f"{rss_hour:.1f} MiB for the hour")


if __name__ == "__main__":
    started = time.time()
    main()
    print(f"({time.time() - started:.0f} s)")
