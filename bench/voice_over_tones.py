#!/usr/bin/python3
"""Pages under a louder voice, read by Halvora's file scan and by multimon-ng side by side.

A dispatcher keying up over the tones, or a second transmitter doubling them, puts speech over
the page. For every kind of page (two-tone, long-tone, five-tone), speech level (0, +3, +6 dB)
and sample rate (8000 and 11025 Hz) one file holds a row of pages, each at its own position
against the block grid, with speech from espeak-ng over the whole page: from a second before
the first tone to two seconds after the last. The level is the speech's mean power over the
page's tones against the tones' power, so "+6 dB" holds for every page, short five-tone calls
included (each page takes a stretch of speech in which the voice is talking). The receiver's
hiss lies 40 dB below the tones.

Halvora scans each file with a tone table of the sets sent and their neighbours 2.5 % off (A
higher or lower, B higher or lower; tolerance 0.02), and for five-tone calls the codes one
digit away and shifted by one digit. A page counts as found when its set is recognised during
the page or within a second after it; every other detection is a false page (reports of unknown
tones, a feature of their own, are left out). multimon-ng reads the same five-tone files
converted to 22050 Hz (it has no two-tone or long-tone decoder); a call counts as found when
its code is in one of its output lines. Each round through the lists of sets moves their
frequencies 6 % up, so that a file never holds one set twice.

The frequencies keep clear of a corner of the estimate below about 700 Hz at 11025 Hz: there a
tone's bin (5.4 Hz wide, read 0.1 % low) can lie within 2 % of a set 2.5 % below it, so that
such a set takes the page whatever else is heard (600 Hz reads 596.96 Hz, within 2 % of
585.37 Hz); the long tone of 620 Hz reads 618.48 Hz.

Then both read audio without pages (speech, music, DTMF, sweeps, white noise, each at both
rates): Halvora with the station's table (the two-tone and long-tone sets above with their
neighbours), with a table of 300 random sets spread over the band (a harder test, which even
a decoder reading the strongest frequency alone does not always pass), and with the five-tone
codes such audio is likeliest to produce; multimon-ng in every code system. Every detection is
a false page. `--before OTHER/halvora` runs another build beside this one on the same files.

    /usr/bin/python3 bench/voice_over_tones.py build           # or the path of build/halvora
    /usr/bin/python3 bench/voice_over_tones.py build --pages 24 --seed 3
    /usr/bin/python3 bench/voice_over_tones.py build --before ../main/build --kinds two-tone

Needs numpy, sox, espeak-ng and multimon-ng. Every file is written to a temporary folder
(or, with --keep FOLDER, to that folder and kept).
"""
import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import five_tone_noise as ftn  # noqa: E402  (the shared signal sources and the multimon-ng runner)

AMPLITUDE = 0.1 * 32767  # peak of the tones: speech 6 dB louder still fits in 16 bits
TONE_POWER = AMPLITUDE ** 2 / 2
HISS_DB = 40.0
NEAR_MISS = 1.025
LEVELS = (0.0, 3.0, 6.0)

# Two-tone sets as stations use them: A Hz, A s, gap s, B Hz, B s.
TWO_TONE = [
    (1000, 1.0, 0.0, 1500, 3.0), (720, 1.0, 0.0, 2400, 2.0), (1230, 0.6, 0.0, 880, 0.6),
    (1870, 0.8, 0.0, 560, 1.5), (2700, 1.0, 0.2, 1100, 3.0), (650, 1.0, 0.5, 1330, 2.0),
    (853, 1.0, 0.0, 1185, 3.0), (1687, 1.0, 0.0, 2215, 3.0),
]
# Long tones: Hz, s.
LONG_TONE = [(1200, 3.0), (950, 2.0), (2100, 5.0), (620, 4.0), (1450, 8.0), (780, 2.5),
             (2500, 3.0), (1080, 6.0)]
# Five-tone calls: system, code.
FIVE_TONE = [("ZVEI1", "12345"), ("CCIR1", "25813"), ("EIA", "70412"), ("ZVEI2", "61184"),
             ("DZVEI", "39251"), ("EEA", "48160"), ("ZVEI3", "57032"), ("CCIR1", "90467")]


def tone_segments(freqs_seconds, rate, phase):
    """Phase-continuous sine segments (a frequency of 0 is a pause)."""
    parts = []
    for freq, seconds in freqs_seconds:
        n = int(round(seconds * rate))
        step = 2 * np.pi * freq / rate
        parts.append(np.sin(phase + step * np.arange(n)) if freq > 0 else np.zeros(n))
        phase += step * n
    return AMPLITUDE * np.concatenate(parts)


def page_audio(kind, index, rate, rng):
    """The page's tones, its set and the set's description. Each round through a list of sets
    moves the frequencies 6 % up (and reverses or shifts the codes' digits), so that every page
    of a file has a set of its own."""
    if kind == "two-tone":
        a, a_s, gap, b, b_s = TWO_TONE[index % len(TWO_TONE)]
        a, b = round(a * 1.06 ** (index // len(TWO_TONE))), round(b * 1.06 ** (index // len(TWO_TONE)))
        audio = tone_segments([(a, a_s), (0, gap), (b, b_s)], rate, rng.uniform(0, 2 * np.pi))
        return audio, ("ab", a, a_s, gap, b, b_s), f"Station {a}-{b}"
    if kind == "long-tone":
        f, s = LONG_TONE[index % len(LONG_TONE)]
        f = round(f * 1.06 ** (index // len(LONG_TONE)))
        return tone_segments([(f, s)], rate, rng.uniform(0, 2 * np.pi)), ("long", f, s), f"Long {f}"
    system, code = FIVE_TONE[index % len(FIVE_TONE)]
    turn = index // len(FIVE_TONE) % 4
    if turn >= 2:
        code = "".join(str((int(c) + 3) % 10) for c in code)
    if turn % 2:
        code = code[::-1]
    freqs, seconds = ftn.SYSTEMS[system]
    audio = tone_segments([(freqs[k], seconds) for k in ftn.keyed(code)], rate,
                          rng.uniform(0, 2 * np.pi))
    return audio, ("five", system, code), f"Call {code}"


def section(n, description, tone_set):
    if tone_set[0] == "ab":
        _, a, a_s, gap, b, b_s = tone_set
        return (f"[Tone{n}]\ndescription = {description}\natone = {a:g}\nbtone = {b:g}\n"
                f"atonelength = {a_s:g}\nbtonelength = {b_s:g}\ngaplength = {gap:g}\n"
                "tone_tolerance = 0.02\n")
    if tone_set[0] == "long":
        _, f, s = tone_set
        return (f"[Long{n}]\ndescription = {description}\nlongtone = {f:g}\n"
                f"longtonelength = {s:g}\ntone_tolerance = 0.02\n")
    return f"[FiveTone{n}]\ndescription = {description}\ncode = {tone_set[2]}\n"


def neighbours(description, tone_set):
    """The sets 2.5 % off a two-tone or long-tone set; the likeliest misreadings of a code."""
    if tone_set[0] == "ab":
        _, a, a_s, gap, b, b_s = tone_set
        return [(f"{description} A{s}", ("ab", a * m, a_s, gap, b, b_s))
                for s, m in (("+", NEAR_MISS), ("-", 1 / NEAR_MISS))] + \
               [(f"{description} B{s}", ("ab", a, a_s, gap, b * m, b_s))
                for s, m in (("+", NEAR_MISS), ("-", 1 / NEAR_MISS))]
    if tone_set[0] == "long":
        _, f, s = tone_set
        return [(f"{description} {t}", ("long", f * m, s))
                for t, m in (("+", NEAR_MISS), ("-", 1 / NEAR_MISS))]
    return [(f"Other {c}", ("five", tone_set[1], c)) for c in sorted(ftn.decoys(tone_set[2]))]


def speech_stretch(voice, length, rng):
    """A stretch of `length` samples in which the voice talks: its power is at least half the
    mean power of the whole recording."""
    mean = np.mean(voice ** 2)
    for _ in range(1000):
        start = int(rng.integers(0, len(voice) - length))
        stretch = voice[start:start + length]
        if np.mean(stretch ** 2) >= 0.5 * mean:
            return start
    return 0


def run_halvora(halvora, wav, tones, system=None):
    """The pages a scan finds (reports of unknown tones, a separate feature, left out)."""
    args = [str(halvora), "--scan", str(wav), "--tones", str(tones)]
    if system:
        args += ["--tone-format", system]
    out = subprocess.run(args, capture_output=True, text=True, check=True)
    found = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
    return [d for d in found if d["kind"] != "unknown"]


def write_table(path, table):
    path.write_text("\n".join(section(n, d, s) for n, (d, s) in enumerate(table.items(), start=1)))


def pages_under_voice(args, folder, voice, kind, rate, level_db, rng):
    """Pages sent; per decoder (label) pages found and false pages; multimon-ng's found and
    false (five-tone only)."""
    count = args.pages
    systems = sorted({FIVE_TONE[i % len(FIVE_TONE)][0] for i in range(count)}) \
        if kind == "five-tone" else [None]
    sent, mm_found, mm_false = 0, 0, 0
    results = {label: [0, 0] for label, _ in args.decoders}
    for system in systems:  # one file per code system: a scan reads one system
        indexes = [i for i in range(count)
                   if system is None or FIVE_TONE[i % len(FIVE_TONE)][0] == system]
        pages, table = [], {}
        for i in indexes:
            tones, tone_set, description = page_audio(kind, i, rate, rng)
            pages.append((tones, tone_set, f"{description} #{i}"))
            table[f"{description} #{i}"] = tone_set
        sent_specs = set(table.values())
        for _, tone_set, description in pages:
            for other, other_set in neighbours(description, tone_set):
                if other_set not in sent_specs:
                    table.setdefault(other, other_set)

        audio = [np.zeros(int(1.5 * rate))]
        t = len(audio[0])
        spans = []
        for tones, tone_set, description in pages:
            before, after = int(1.0 * rate), int(2.0 * rate)
            shift = int(rng.integers(0, 2048))  # a fresh position against the block grid
            audio.append(np.zeros(shift))
            t += shift
            start = speech_stretch(voice, before + len(tones) + after, rng)
            talk = voice[start:start + before + len(tones) + after].copy()
            over_tones = np.mean(talk[before:before + len(tones)] ** 2)
            talk *= np.sqrt(TONE_POWER * 10 ** (level_db / 10) / over_tones)
            talk[before:before + len(tones)] += tones
            audio.append(talk)
            spans.append((description, (t + before) / rate, (t + before + len(tones)) / rate))
            t += len(talk)
            quiet = np.zeros(int(rng.uniform(5.5, 6.5) * rate))  # the set's hold-off is 5 s
            audio.append(quiet)
            t += len(quiet)
        audio = np.concatenate(audio)
        audio += rng.normal(0, np.sqrt(TONE_POWER / 10 ** (HISS_DB / 10)), len(audio))
        name = f"{kind}_{rate}_{level_db:g}dB_{system or 'all'}"
        wav = folder / f"{name}.wav"
        ftn.write_wav(wav, audio, rate)
        tones_cfg = folder / f"{name}.cfg"
        write_table(tones_cfg, table)

        sent += len(spans)
        args.manifest.append({"wav": wav.name, "tones": tones_cfg.name, "system": system,
                              "pages": [{"description": d, "start_s": a, "end_s": b}
                                        for d, a, b in spans]})
        for label, halvora in args.decoders:
            heard = set()
            for d in run_halvora(halvora, wav, tones_cfg, system):
                page = next((s for s in spans if s[0] == d["description"]), None)
                if page and page[1] <= d["time_s"] <= page[2] + 1.0 and page[0] not in heard:
                    heard.add(page[0])
                else:
                    results[label][1] += 1
                    if args.verbose:
                        print(f"    {label}: false page in {name}: {d['description']} at "
                              f"{d['time_s']} s")
            if args.verbose:
                for s in spans:
                    if s[0] not in heard:
                        print(f"    {label}: missed in {name}: {s[0]} at {s[1]:.2f} s")
            results[label][0] += len(heard)
        if system is not None and not args.skip_multimon:
            lines = ftn.run_multimon(wav, system)
            codes = [table[s[0]][2] for s in spans]
            others = {tone_set[2] for d, tone_set in table.items() if tone_set[2] not in codes}
            mm_found += sum(any(c in line for line in lines) for c in codes)
            mm_false += sum(w in others for line in lines for w in ftn.windows(line))
    return sent, results, mm_found, mm_false


def station_table(rate, rng):
    """The two-tone and long-tone sets of the page rows with their neighbours 2.5 % off."""
    table = {}
    for kind, count in (("two-tone", len(TWO_TONE)), ("long-tone", len(LONG_TONE))):
        for i in range(count):
            _, tone_set, description = page_audio(kind, i, rate, rng)
            table[description] = tone_set
            table.update(neighbours(description, tone_set))
    return table


def random_sets(rng, count):
    """Two-tone sets and long tones spread over the band, with the lengths stations use."""
    sets = {}
    while len(sets) < count:
        if rng.random() < 0.75:
            a, b = rng.uniform(350, 3000, 2).round()
            if abs(1 - a / b) < 0.05:
                continue
            a_s, b_s = [(1.0, 3.0), (0.6, 0.6), (0.8, 1.5), (1.0, 2.0)][int(rng.integers(0, 4))]
            sets[f"Random {a:g}-{b:g}"] = ("ab", a, a_s, 0.0, b, b_s)
        else:
            f = float(round(rng.uniform(350, 3000)))
            sets[f"Random long {f:g}"] = ("long", f, float(rng.choice([2.0, 3.0, 5.0, 8.0])))
    return sets


def without_pages(args, folder, rate, rng):
    """Per source of audio without pages: its seconds; per decoder the false pages with the
    station's table, with the random table and of five-tone codes; multimon-ng's reads of
    five digits or more."""
    sources = {"speech": ftn.speech(folder, rate, rng), "music": ftn.music(rate, rng),
               "DTMF": ftn.dtmf(rate, rng), "sweeps": ftn.sweeps(rate, rng),
               "noise": ftn.noise(rate, rng)}
    station_cfg = folder / f"no_page_station_{rate}.cfg"
    write_table(station_cfg, station_table(rate, rng))
    random_cfg = folder / f"no_page_random_{rate}.cfg"
    write_table(random_cfg, random_sets(rng, args.random_sets))
    rows = []
    for name, audio in sources.items():
        wav = folder / f"no_page_{name}_{rate}.wav"
        ftn.write_wav(wav, np.concatenate([np.zeros(rate // 2), audio, np.zeros(rate)]), rate)
        five_cfgs, mm = [], 0
        for system in args.systems:
            mm_lines = [] if args.skip_multimon else ftn.run_multimon(wav, system)
            mm += sum(len(line) >= 5 for line in mm_lines)
            codes = ftn.likely_codes(system, rng, args.random_codes)
            codes |= {w for line in mm_lines for w in ftn.windows(line) if w[0] != "E"}
            five_cfg = folder / f"no_page_{name}_{rate}_{system}.cfg"
            write_table(five_cfg, {f"Code {c}": ("five", system, c) for c in sorted(codes)})
            five_cfgs.append((system, five_cfg))
        per_decoder = {}
        for label, halvora in args.decoders:
            station = [d["description"] for d in run_halvora(halvora, wav, station_cfg)]
            randoms = [d["description"] for d in run_halvora(halvora, wav, random_cfg)]
            five = [f"{system} {d['description'][5:]}" for system, cfg in five_cfgs
                    for d in run_halvora(halvora, wav, cfg, system)]
            per_decoder[label] = (station, randoms, five)
        args.manifest.append({"wav": wav.name, "tables": [station_cfg.name, random_cfg.name] +
                              [cfg.name for _, cfg in five_cfgs], "pages": []})
        rows.append((name, len(audio) / rate, per_decoder, mm))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("halvora", help="build directory or the halvora binary")
    parser.add_argument("--before", metavar="HALVORA",
                        help="another build of halvora to compare with, shown beside it")
    parser.add_argument("--pages", type=int, default=16, help="pages per kind, level and rate")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--levels", type=float, nargs="+", default=list(LEVELS))
    parser.add_argument("--rates", type=int, nargs="+", default=[8000, 11025])
    parser.add_argument("--kinds", nargs="+", default=["two-tone", "long-tone", "five-tone"])
    parser.add_argument("--systems", nargs="+", default=list(ftn.SYSTEMS),
                        help="code systems read in the audio without pages")
    parser.add_argument("--random-sets", type=int, default=300,
                        help="random two-tone and long-tone sets for the audio without pages")
    parser.add_argument("--random-codes", type=int, default=1000,
                        help="random five-tone codes per system for the audio without pages")
    parser.add_argument("--skip-multimon", action="store_true")
    parser.add_argument("--skip-no-page", action="store_true")
    parser.add_argument("-v", "--verbose", action="store_true", help="name every miss")
    parser.add_argument("--keep", metavar="FOLDER",
                        help="write the audio and tone files to this folder and keep them, with "
                             "pages.json naming the pages in each file")
    args = parser.parse_args()
    args.decoders = [("Halvora", binary(args.halvora))]
    if args.before:
        args.decoders.append(("before", binary(args.before)))
    rng = np.random.default_rng(args.seed)
    labels = [label for label, _ in args.decoders]
    args.manifest = []  # what each file holds, written to the --keep folder

    with tempfile.TemporaryDirectory(prefix="halvora-voice-") as tmp:
        folder = Path(args.keep or tmp)
        folder.mkdir(parents=True, exist_ok=True)
        print(f"Pages with speech over them ({args.pages} per row): pages found, false pages")
        print(f"{'kind':10} {'rate':>6} {'speech':>7} {'pages':>6} " +
              " ".join(f"{label:>9} {'false':>5}" for label in labels + ["multimon"]))
        totals = {}
        for rate in args.rates:
            voice = ftn.speech(folder, rate, rng)
            for kind in args.kinds:
                for level in args.levels:
                    sent, results, mm_found, mm_false = pages_under_voice(
                        args, folder, voice, kind, rate, level, rng)
                    cells = [f"{results[label][0]:9} {results[label][1]:5}" for label in labels]
                    cells.append(f"{mm_found:9} {mm_false:5}"
                                 if kind == "five-tone" and not args.skip_multimon
                                 else f"{'-':>9} {'-':>5}")
                    print(f"{kind:10} {rate:6} {level:+6g}dB {sent:6} " + " ".join(cells),
                          flush=True)
                    for label in labels:
                        t = totals.setdefault((label, level), [0, 0, 0])
                        t[0] += sent
                        t[1] += results[label][0]
                        t[2] += results[label][1]
        for (label, level), (sent, found, false) in sorted(totals.items()):
            print(f"{label} at {level:+g} dB: {found} of {sent} pages found, {false} false")
        if not args.skip_no_page:
            audio_without_pages(args, folder, labels, rng)
        if args.keep:
            (folder / "pages.json").write_text(json.dumps(args.manifest, indent=1))


def audio_without_pages(args, folder, labels, rng):
    for rate in args.rates:
        print(f"\nAudio without pages at {rate} Hz: false pages with the station's table (the "
              f"sets above and their neighbours), with {args.random_sets} random sets, and "
              f"of five-tone codes in {len(args.systems)} systems; multimon-ng's reads of five "
              "digits or more")
        print(f"{'source':8} {'seconds':>8} " +
              " ".join(f"{label + ' station':>16} {'random':>7} {'5-tone':>7}"
                       for label in labels) + f" {'multimon':>9}")
        for name, seconds, per_decoder, mm in without_pages(args, folder, rate, rng):
            cells = [f"{len(per_decoder[l][0]):16} {len(per_decoder[l][1]):7} "
                     f"{len(per_decoder[l][2]):7}" for l in labels]
            print(f"{name:8} {seconds:8.0f} " + " ".join(cells) + f" {mm:9}", flush=True)
            for label in labels:
                for d in sum(per_decoder[label], []):
                    print(f"  {label} paged {d} on {name}")


def binary(path):
    halvora = Path(path)
    if halvora.is_dir():
        halvora = halvora / "halvora"
    if not halvora.is_file():
        sys.exit(f"no halvora binary at {halvora}")
    return halvora


if __name__ == "__main__":
    main()
