"""halvora-send: test pages over UDP (raw PCM and RTP), written to WAV files, and recognised by
the station's own detector (--scan)."""
import json
import socket
import struct
import subprocess
import time
import wave

import numpy as np
import pytest

from audio_files import segments, write_wav
from test_scan import TONES

ZVEI1 = {"1": 1060, "2": 1160, "3": 1270, "4": 1400, "5": 1530}


@pytest.fixture(scope="session")
def sender(halvora_binary):
    path = halvora_binary.parent / "halvora-send"
    assert path.exists(), f"{path} is not built"
    return path


def run_sender(sender, *args, cwd=None):
    return subprocess.run([str(sender), *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=60)


def send_and_receive(sender, *args):
    """Runs halvora-send against a UDP socket on loopback: result, seconds taken, datagrams."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.bind(("127.0.0.1", 0))
        start = time.monotonic()
        result = run_sender(sender, "--to", f"127.0.0.1:{s.getsockname()[1]}", *args)
        elapsed = time.monotonic() - start
        # Loopback delivers while sendto runs: everything sent is queued by now.
        s.setblocking(False)
        datagrams = []
        while True:
            try:
                datagrams.append(s.recv(65536))
            except BlockingIOError:
                break
    assert result.returncode == 0, result.stderr
    return result, elapsed, datagrams


def peak_hz(samples, rate):
    """The strongest frequency, from a zero-padded FFT of the Hann-windowed samples."""
    n = 8 * len(samples)
    spectrum = np.abs(np.fft.rfft(samples * np.hanning(len(samples)), n))
    return np.argmax(spectrum) * rate / n


def ulaw_to_linear(data):
    """G.711 mu-law bytes to 16-bit samples."""
    u = ~np.frombuffer(data, np.uint8).astype(np.int32) & 0xFF
    magnitude = ((((u & 0x0F) << 3) + 0x84) << ((u >> 4) & 7)) - 0x84
    return np.where(u & 0x80, -magnitude, magnitude)


def read_wav(path):
    with wave.open(str(path)) as w:
        assert (w.getnchannels(), w.getsampwidth()) == (1, 2)
        return w.getframerate(), np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(float)


def test_raw_page_arrives_as_pcm_in_real_time(sender):
    result, elapsed, datagrams = send_and_receive(
        sender, "--raw", "--rate", "11025", "--long-tone", "1000:1.0", "--packet-ms", "20")
    # 221 samples (20 ms) per datagram: 1 s is 49.9 datagrams, the last filled up with silence.
    assert len(datagrams) == 50
    assert {len(d) for d in datagrams} == {442}
    pcm = np.frombuffer(b"".join(datagrams), "<i2").astype(float)
    assert abs(peak_hz(pcm[:11025], 11025) - 1000) < 2
    assert 16000 < np.max(np.abs(pcm)) < 16500  # amplitude 0.5 of full scale
    assert elapsed >= 0.9
    assert "Sent 50 packets, 11050 samples" in result.stderr


def test_rtp_page_arrives_as_pcmu_with_growing_sequence_and_timestamp(sender):
    result, elapsed, datagrams = send_and_receive(
        sender, "--rtp", "--two-tone", "1000:0.5,1500:0.5")
    assert len(datagrams) == 50 and {len(d) for d in datagrams} == {12 + 160}
    headers = [struct.unpack("!BBHII", d[:12]) for d in datagrams]
    assert {h[0] for h in headers} == {0x80}  # version 2, no padding, extension or CSRC
    assert [h[1] for h in headers] == [0x80] + [0x00] * 49  # PCMU; marker on the first only
    first_sequence, first_timestamp = headers[0][2], headers[0][3]
    assert [h[2] for h in headers] == [(first_sequence + i) % 65536 for i in range(50)]
    assert [h[3] for h in headers] == [(first_timestamp + 160 * i) % 2**32 for i in range(50)]
    assert len({h[4] for h in headers}) == 1  # one SSRC
    pcm = ulaw_to_linear(b"".join(d[12:] for d in datagrams)).astype(float)
    assert abs(peak_hz(pcm[:4000], 8000) - 1000) < 3
    assert abs(peak_hz(pcm[4000:], 8000) - 1500) < 3
    assert elapsed >= 0.9
    assert "RTP PCMU, 8000 Hz" in result.stderr

    # Four times real time, and the page three times over: the stream goes on unbroken.
    _, elapsed, datagrams = send_and_receive(
        sender, "--rtp", "--long-tone", "1200:1", "--speed", "4", "--repeat", "3")
    assert len(datagrams) == 150
    sequences = [struct.unpack("!H", d[2:4])[0] for d in datagrams]
    assert all((b - a) % 65536 == 1 for a, b in zip(sequences, sequences[1:]))
    assert elapsed >= 0.7


def test_written_page_has_its_tones_message_and_noise(sender, tmp_path):
    voice = segments(22050, [(440, 1.0)], amplitude=0.25)
    write_wav(tmp_path / "voice.wav", 22050, voice)
    result = run_sender(sender, "--five-tone", "12345", "--code-system", "ZVEI1",
                        "--lead-in", "0.4", "--message", "voice.wav", "--write", "page.wav",
                        cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "converting voice.wav from 22050 Hz to 11025 Hz" in result.stderr
    rate, page = read_wav(tmp_path / "page.wav")
    assert rate == 11025
    lead = 4410
    # Tone i ends at the rounded running total of 70 ms tones.
    ends = [lead + int((i + 1) * 0.07 * rate + 0.5) for i in range(5)]
    assert len(page) == ends[-1] + rate
    assert not page[:lead].any()
    for begin, end, digit in zip([lead] + ends, ends, "12345"):
        assert abs(peak_hz(page[begin:end], rate) - ZVEI1[digit]) < 10, digit
    message = page[ends[-1]:]
    assert abs(peak_hz(message, rate) - 440) < 2
    assert 0.24 * 32768 < np.max(np.abs(message)) < 0.26 * 32768

    result = run_sender(sender, "--long-tone", "1200:2", "--snr", "10", "--amplitude", "0.25",
                        "--write", "noisy.wav", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    rate, noisy = read_wav(tmp_path / "noisy.wav")
    clean = 0.25 * 32767 * np.sin(2 * np.pi * 1200 * np.arange(len(noisy)) / rate)
    snr = 10 * np.log10(np.mean(clean ** 2) / np.mean((noisy - clean) ** 2))
    assert abs(snr - 10) < 0.3
    assert abs(peak_hz(noisy, rate) - 1200) < 2




def test_the_station_recognises_every_page_it_sends(sender, station):
    """Pages written by halvora-send, scanned by halvora's detector: two-tone and long tone in
    noise, and the five-tone code in every code system at its usual tone length."""
    (station.folder / "tones.cfg").write_text(TONES)
    pages = {
        "two-tone.wav": (["--two-tone", "1000:1.0,1500:3.0", "--snr", "10"], None,
                         ("abTone", "Station 1 All Call")),
        "long.wav": (["--long-tone", "1200:8", "--snr", "10"], None,
                     ("longTone", "County Longtone")),
    }
    for system in ("ZVEI1", "ZVEI2", "ZVEI3", "DZVEI", "PZVEI", "EEA", "EIA", "CCIR"):
        pages[f"{system}.wav"] = (["--five-tone", "11234", "--code-system", system],
                                  "CCIR1" if system == "CCIR" else system,
                                  ("fivetone", "Engine 11234"))
    for name, (args, tone_format, expected) in pages.items():
        result = run_sender(sender, *args, "--lead-in", "1", "--tail", "2", "--write", name,
                            cwd=station.folder)
        assert result.returncode == 0, result.stderr
        scan_args = ["--scan", name] + (["--tone-format", tone_format] if tone_format else [])
        scanned = station.run(*scan_args)
        assert scanned.returncode == 0, scanned.stderr
        found = [(d["kind"], d["description"]) for d in map(json.loads, scanned.stdout.splitlines())]
        assert found == [expected], (name, scanned.stdout)


def test_from_sends_every_run_from_one_source_address_and_port(sender):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        source = probe.getsockname()[1]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.bind(("127.0.0.1", 0))
        page = ["--to", f"127.0.0.1:{s.getsockname()[1]}", "--long-tone", "1000:0.1", "--speed", "0"]
        for extra in (["--from", f"127.0.0.1:{source}"], ["--from", f"127.0.0.1:{source}"], ["--from", "127.0.0.2"]):
            result = run_sender(sender, *page, *extra)
            assert result.returncode == 0, result.stderr
        s.setblocking(False)
        origins = []
        while True:
            try:
                origins.append(s.recvfrom(65536)[1])
            except BlockingIOError:
                break
    # 0.1 s in 20 ms datagrams: 5 from each run.
    assert origins[:10] == [("127.0.0.1", source)] * 10
    assert len(origins) == 15 and {host for host, _ in origins[10:]} == {"127.0.0.2"}


@pytest.mark.parametrize("args, status, message", [
    (["--to", "127.0.0.1:4001", "--five-tone", "12345", "--code-system", "ZVEI9"], 2,
     "unknown code system 'ZVEI9'"),
    (["--to", "127.0.0.1:4001", "--two-tone", "1000:1.0"], 2, "--two-tone '1000:1.0'"),
    (["--to", "127.0.0.1:4001", "--long-tone", "1200:8", "--rate", "8000", "--rtp", "--raw"], 2,
     "--raw or --rtp"),
    (["--to", "127.0.0.1", "--long-tone", "1200:8"], 2, "'127.0.0.1' is not host:port"),
    (["--to", "127.0.0.1:4001"], 2, "choose one page"),
    (["--to", "127.0.0.1:4001", "--long-tone", "1200:1", "--pause", "3"], 2, "--pause belongs to --message"),
    (["--to", "127.0.0.1:4001", "--wav", "missing.wav"], 1, "cannot read missing.wav"),
    (["--to", "127.0.0.1:4001", "--long-tone", "1200:1", "--from", "127.0.0.1:0"], 2,
     "--from '127.0.0.1:0': the port must be a number from 1 to 65535"),
    (["--to", "127.0.0.1:4001", "--long-tone", "1200:1", "--from", "192.0.2.1:5000"], 1,
     "cannot send from 192.0.2.1:5000: "),
    (["--to", "127.0.0.1:4001", "--long-tone", "1200:1", "--from", "::1"], 1,
     "cannot send from '::1': not an address of the IPv4 kind of 127.0.0.1:4001"),
])
def test_bad_input_is_refused_with_a_clear_message(sender, tmp_path, args, status, message):
    result = run_sender(sender, *args, cwd=tmp_path)
    assert result.returncode == status, result.stderr
    assert message in result.stderr
    assert "Sent" not in result.stderr
