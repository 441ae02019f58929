#!/usr/bin/python3
"""Five-tone calls in white noise, read by Halvora's file scan and by multimon-ng side by side.

For every code system, SNR (0, 3, 6, 10 dB) and sample rate (11025 and 8000 Hz) one file holds
a row of calls with distinct codes, each at a random position against the block grid, with
white noise over the whole file. The SNR is the tones' power over the noise's power from 0 Hz to
half the sample rate. Halvora scans each file with a tone table of the codes sent and their
likeliest misreadings (every code differing in one digit, and every code shifted by one digit);
multimon-ng reads the same file converted to 22050 Hz. A call counts as found when the decoder
reads its code (Halvora: a match of its set during the call; multimon-ng: the code in one of its
output lines, the repeat tone "E" standing for the digit before it). A false call is a code of
the table that was not being sent.

Then both read audio that holds no call (speech from espeak-ng, synthetic music, DTMF, sweeps,
white noise). Halvora scans it with a table of the codes such audio is likeliest to produce
(runs of neighbouring tones upwards and downwards, one tone five times, every code multimon-ng
reads in it) and a few thousand random codes; for multimon-ng every sequence of five or more
digits it prints counts.

multimon-ng cannot read the PZVEI digit 0 nor the PZVEI repeat tone: PZVEI calls use codes
without 0 and without a repeated digit.

    /usr/bin/python3 bench/five_tone_noise.py build            # or the path of build/halvora
    /usr/bin/python3 bench/five_tone_noise.py build --calls 40 --seed 3

Needs numpy, sox, multimon-ng and espeak-ng. Every file is written to a temporary folder.
"""
import argparse
import json
import re
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

import numpy as np

SYSTEMS = {  # frequencies by digit 0..F (E is the repeat tone), tone length in seconds
    "CCIR1": ([1981, 1124, 1197, 1275, 1358, 1446, 1540, 1640, 1747, 1860, 2400, 930, 2247, 991,
               2110, 1055], 0.100),
    "EEA": ([1981, 1124, 1197, 1275, 1358, 1446, 1540, 1640, 1747, 1860, 1055, 930, 2400, 991,
             2110, 2247], 0.040),
    "EIA": ([600, 741, 882, 1023, 1164, 1305, 1446, 1587, 1728, 1869, 2151, 2433, 2010, 2292, 459,
             1091], 0.033),
    "ZVEI1": ([2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 2800, 810, 970, 885,
               2600, 680], 0.070),
    "ZVEI2": ([2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 885, 825, 740, 680, 970,
               2600], 0.070),
    "ZVEI3": ([2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 885, 810, 2800, 680,
               970, 2600], 0.070),
    "DZVEI": ([2200, 970, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 825, 740, 2600, 885,
               2400, 680], 0.100),
    "PZVEI": ([2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 970, 810, 2800, 885,
               2600, 680], 0.070),
}
MULTIMON_NAME = {"CCIR1": "CCIR"}
HEX = "0123456789ABCDEF"
# Codes that put tones of neighbouring frequency next to each other, read first in every file.
FIXED_CODES = ["12345", "13579", "97531", "34343"]
AMPLITUDE = 0.2 * 32767  # peak of the tones: leaves room for the noise at 0 dB
CALL_GAP_S = (0.7, 1.1)  # quiet (noise only) before each call


def processed(code):
    """The repeat tone "E" stands for the character before it."""
    out = list(code)
    for i in range(1, len(code)):
        if code[i] == "E":
            out[i] = code[i - 1]
    return "".join(out)


def keyed(code):
    """The digits a sender keys: a digit equal to the one before becomes the repeat tone."""
    keys = []
    for i, c in enumerate(code):
        repeat = i > 0 and c == code[i - 1] and keys[-1] != 14
        keys.append(14 if repeat else HEX.index(c))
    return keys


def call_codes(system, count, rng):
    codes = []
    pool = [c for c in FIXED_CODES if system != "PZVEI" or "0" not in c]
    while len(codes) < count:
        if pool:
            code = pool.pop(0)
        else:
            code = "".join(str(d) for d in rng.integers(0, 10, 5))
        if system == "PZVEI" and ("0" in code or any(a == b for a, b in zip(code, code[1:]))):
            continue
        if code not in codes:
            codes.append(code)
    return codes


def call_audio(system, code, rate, rng):
    freqs, seconds = SYSTEMS[system]
    n = int(round(seconds * rate))
    phase = rng.uniform(0, 2 * np.pi)
    parts = []
    for key in keyed(code):
        step = 2 * np.pi * freqs[key] / rate
        parts.append(np.sin(phase + step * np.arange(n)))
        phase += step * n  # phase-continuous, as a synthesiser keys it
    return AMPLITUDE * np.concatenate(parts)


def noise_sigma(snr_db):
    return np.sqrt(AMPLITUDE ** 2 / 2 / 10 ** (snr_db / 10))


def write_wav(path, audio, rate):
    pcm = np.clip(np.round(audio), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def write_tones(path, codes):
    """codes: description -> code."""
    with open(path, "w") as f:
        for i, (description, code) in enumerate(codes.items(), start=1):
            f.write(f"[FiveTone{i}]\ndescription = {description}\ncode = {code}\n\n")


def run_halvora(halvora, wav, tones, system):
    out = subprocess.run([str(halvora), "--scan", str(wav), "--tones", str(tones),
                          "--tone-format", system], capture_output=True, text=True, check=True)
    return [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]


def run_multimon(wav, system):
    name = MULTIMON_NAME.get(system, system)
    sox = subprocess.Popen(["sox", "-q", "-V1", str(wav), "-t", "raw", "-r", "22050", "-e", "signed",
                            "-b", "16", "-c", "1", "-"], stdout=subprocess.PIPE)
    out = subprocess.run(["multimon-ng", "-q", "-c", "-a", name, "-t", "raw", "-"],
                         stdin=sox.stdout, capture_output=True, text=True, check=True)
    sox.wait()
    return [processed(s) for s in re.findall(re.escape(name) + r": ([0-9A-F]*)", out.stdout)]


def windows(sequence):
    return [sequence[i:i + 5] for i in range(len(sequence) - 4)]


def decoys(code):
    """The likeliest misreadings of a code: one digit changed, or shifted by one digit."""
    out = set()
    for i in range(5):
        for d in "0123456789":
            out.add(code[:i] + d + code[i + 1:])
    for d in "0123456789":
        out.add(code[1:] + d)
        out.add(d + code[:4])
    out.discard(code)
    return out


def calls_in_noise(args, halvora, folder, system, rate, snr_db, rng):
    codes = call_codes(system, args.calls, rng)
    audio = [np.zeros(int(0.5 * rate))]
    spans = []  # (start, end) in seconds
    t = len(audio[0])
    for code in codes:
        gap = np.zeros(int(rng.uniform(*CALL_GAP_S) * rate))
        call = call_audio(system, code, rate, rng)
        audio += [gap, call]
        t += len(gap)
        spans.append((t / rate, (t + len(call)) / rate))
        t += len(call)
    audio.append(np.zeros(rate))
    audio = np.concatenate(audio)
    audio += rng.normal(0, noise_sigma(snr_db), len(audio))
    wav = folder / f"calls_{system}_{rate}_{snr_db}dB.wav"
    write_wav(wav, audio, rate)

    sent = {f"Call {code}": code for code in codes}
    others = set().union(*(decoys(c) for c in codes)) - set(codes)
    table = dict(sent)
    table.update({f"Other {code}": code for code in sorted(others)})
    tones = folder / f"tones_{system}_{rate}_{snr_db}.cfg"
    write_tones(tones, table)

    found, false = set(), 0
    for d in run_halvora(halvora, wav, tones, system):
        code = table.get(d["description"])
        i = codes.index(code) if code in codes else -1
        if i >= 0 and i not in found and spans[i][0] <= d["time_s"] <= spans[i][1] + 0.3:
            found.add(i)
        else:
            false += 1
    mm_found, mm_false = 0, 0
    if not args.skip_multimon:
        lines = run_multimon(wav, system)
        mm_found = sum(any(code in line for line in lines) for code in codes)
        mm_false = sum(w in others for line in lines for w in windows(line))
    return len(codes), len(found), mm_found, false, mm_false


# ---------------------------------------------------------------------------------------------
# Audio without calls.

def speech(folder, rate, rng):
    text = ("Engine seven respond to a structure fire at four twenty one Main Street, cross street "
            "Oak Avenue. Medic two, priority one, chest pain, seventy two year old male. "
            "Dispatch to all units, the north bridge is closed for repairs, use the east route. "
            "Ladder three, fire alarm sounding at the high school, no smoke reported. ")
    parts = []
    for i, (voice, pitch, speed) in enumerate([("en-us", 30, 160), ("en-gb", 60, 175),
                                                ("de", 80, 150), ("en-us+f3", 50, 170),
                                                ("en-gb+m3", 20, 190)]):
        raw = folder / f"speech_{i}.wav"
        conv = folder / f"speech_{i}_{rate}.wav"
        subprocess.run(["espeak-ng", "-v", voice, "-p", str(pitch), "-s", str(speed), "-w",
                        str(raw), text], check=True, capture_output=True)
        subprocess.run(["sox", "-q", "-V1", str(raw), "-r", str(rate), "-c", "1", "-b", "16", str(conv), "gain", "-3"],
                       check=True)
        with wave.open(str(conv)) as w:
            x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(float)
        parts.append(x / max(1.0, np.abs(x).max()) * 0.5 * 32767)
    return np.concatenate(parts)


def music(rate, rng, seconds=40.0):
    """Chords of three or four notes with harmonics and vibrato, a melody over them."""
    out = np.zeros(int(seconds * rate))
    t0 = 0
    while t0 < len(out):
        dur = int(rng.uniform(0.25, 0.9) * rate)
        t = np.arange(min(dur, len(out) - t0)) / rate
        root = 110 * 2 ** (rng.integers(0, 24) / 12)
        envelope = np.minimum(1, t / 0.02) * np.exp(-t * rng.uniform(0.5, 3))
        notes = [root * 2 ** (s / 12) for s in ([0, 4, 7, 12] if rng.random() < 0.5 else [0, 3, 7])]
        melody = root * 4 * 2 ** (rng.integers(0, 12) / 12)
        for k, f0 in enumerate(notes + [melody]):
            vib_rate, vib_depth = rng.uniform(4, 7), rng.uniform(0.003, 0.012)
            inst = f0 * (1 + vib_depth * np.sin(2 * np.pi * vib_rate * t))
            ph = 2 * np.pi * np.cumsum(inst) / rate
            level = 1.6 if k == len(notes) else 1.0
            for h, a in enumerate([1, 0.5, 0.3, 0.15], start=1):
                if f0 * h < rate / 2 - 200:
                    out[t0:t0 + len(t)] += level * a * np.sin(h * ph) * envelope
        t0 += dur
    return out / np.abs(out).max() * 0.5 * 32767


def dtmf(rate, rng, seconds=30.0):
    rows, cols = [697, 770, 852, 941], [1209, 1336, 1477, 1633]
    parts, total = [], 0
    while total < seconds * rate:
        on = int(rng.uniform(0.04, 0.12) * rate)
        off = int(rng.uniform(0.04, 0.12) * rate)
        t = np.arange(on) / rate
        tone = (np.sin(2 * np.pi * rng.choice(rows) * t) +
                10 ** (rng.uniform(0, 3) / 20) * np.sin(2 * np.pi * rng.choice(cols) * t))
        parts += [0.3 * 32767 * tone / 2, np.zeros(off)]
        total += on + off
    return np.concatenate(parts)


def sweeps(rate, rng):
    parts = []
    for seconds in (0.3, 0.6, 1.0, 2.0, 4.0, 8.0):
        for low, high in ((400, 3400), (3400, 400)):
            t = np.arange(int(seconds * rate)) / rate
            for kind in ("linear", "exponential"):
                if kind == "linear":
                    f = low + (high - low) * t / seconds
                else:
                    f = low * (high / low) ** (t / seconds)
                ph = 2 * np.pi * np.cumsum(f) / rate
                parts += [0.5 * 32767 * np.sin(ph), np.zeros(int(0.6 * rate))]
    return np.concatenate(parts)


def noise(rate, rng, seconds=30.0):
    levels = np.repeat(rng.uniform(0.02, 0.3, int(seconds)), rate)
    return levels * 32767 * rng.normal(0, 1, len(levels))


def likely_codes(system, rng, count):
    freqs = SYSTEMS[system][0]
    order = sorted(range(16), key=lambda d: freqs[d])
    codes = set()
    for step in (1, 2):
        for start in range(16):
            run = [order[start + step * i] for i in range(5) if start + step * i < 16]
            if len(run) == 5:
                for seq in (run, run[::-1]):
                    codes.add(processed("".join(HEX[d] for d in seq)))
    for d in HEX:
        codes.add(processed(d + "E" + d + "E" + d))
    while len(codes) < count:
        codes.add("".join(HEX[d] for d in rng.integers(0, 10, 5)))
    return codes


def without_calls(args, halvora, folder, rate, rng):
    sources = {"speech": speech(folder, rate, rng), "music": music(rate, rng),
               "DTMF": dtmf(rate, rng), "sweeps": sweeps(rate, rng), "noise": noise(rate, rng)}
    rows = []
    for name, audio in sources.items():
        wav = folder / f"no_call_{name}_{rate}.wav"
        write_wav(wav, np.concatenate([np.zeros(rate // 2), audio, np.zeros(rate)]), rate)
        for system in args.systems:
            mm_lines = [] if args.skip_multimon else run_multimon(wav, system)
            mm_reads = sum(len(line) >= 5 for line in mm_lines)
            table = likely_codes(system, rng, args.random_codes)
            table |= {w for line in mm_lines for w in windows(line) if w[0] != "E"}
            tones = folder / f"tones_no_call_{system}_{rate}.cfg"
            write_tones(tones, {f"Code {c}": c for c in sorted(table)})
            ours = run_halvora(halvora, wav, tones, system)
            rows.append((name, system, len(audio) / rate, len(ours), mm_reads,
                         [d["description"][5:] for d in ours],
                         [line for line in mm_lines if len(line) >= 5]))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("halvora", help="build directory or the halvora binary")
    parser.add_argument("--calls", type=int, default=20, help="calls per system, SNR and rate")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--snr", type=float, nargs="+", default=[0, 3, 6, 10])
    parser.add_argument("--rates", type=int, nargs="+", default=[11025, 8000])
    parser.add_argument("--systems", nargs="+", default=list(SYSTEMS))
    parser.add_argument("--random-codes", type=int, default=3000,
                        help="size of the table for the audio without calls")
    parser.add_argument("--skip-multimon", action="store_true")
    parser.add_argument("--skip-no-call", action="store_true")
    args = parser.parse_args()
    halvora = Path(args.halvora)
    if halvora.is_dir():
        halvora = halvora / "halvora"
    if not halvora.is_file():
        sys.exit(f"no halvora binary at {halvora}")
    rng = np.random.default_rng(args.seed)

    with tempfile.TemporaryDirectory(prefix="halvora-five-tone-") as tmp:
        folder = Path(tmp)
        print("PZVEI calls use codes without 0 and without a repeated digit (multimon-ng reads "
              "neither).")
        for rate in args.rates:
            print(f"\nCalls in white noise at {rate} Hz ({args.calls} per row)")
            print(f"{'system':7} {'SNR':>5} {'calls':>6} {'Halvora':>8} {'multimon':>9} "
                  f"{'false H':>8} {'false m':>8}")
            totals = np.zeros(5, dtype=int)
            for system in args.systems:
                for snr in args.snr:
                    row = calls_in_noise(args, halvora, folder, system, rate, snr, rng)
                    totals += row
                    flag = "" if row[1] >= row[2] else "   < multimon-ng"
                    print(f"{system:7} {snr:4g}dB {row[0]:6} {row[1]:8} {row[2]:9} {row[3]:8} "
                          f"{row[4]:8}{flag}", flush=True)
            print(f"{'all':7} {'':6} {totals[0]:6} {totals[1]:8} {totals[2]:9} {totals[3]:8} "
                  f"{totals[4]:8}")
        if args.skip_no_call:
            return
        for rate in args.rates:
            print(f"\nAudio without calls at {rate} Hz: Halvora's false calls (matches of a table "
                  f"of likely and {args.random_codes} random codes) / multimon-ng's reads of "
                  f"five digits or more")
            rows = without_calls(args, halvora, folder, rate, rng)
            names = list(dict.fromkeys(r[0] for r in rows))
            print(f"{'system':7} " + " ".join(f"{n:>14}" for n in names))
            for system in args.systems:
                cells = [next(f"{r[3]:>6} /{r[4]:>6}" for r in rows if r[0] == n and r[1] == system)
                         for n in names]
                print(f"{system:7} " + " ".join(f"{c:>14}" for c in cells))
            lengths = {r[0]: r[2] for r in rows}
            print("seconds " + " ".join(f"{lengths[n]:>14.0f}" for n in names))
            for r in rows:
                if r[3]:
                    print(f"  Halvora read {r[0]} in {r[1]} as {', '.join(r[5])}")
                if r[4]:
                    print(f"  multimon-ng read {r[0]} in {r[1]} as {', '.join(r[6])}")


if __name__ == "__main__":
    main()
