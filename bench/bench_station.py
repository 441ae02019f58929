"""What the benchmarks that run a live station share: a free port, a process's figures from
/proc, and the wait for the station's web server."""
import os
import socket
import subprocess
import time
import urllib.request
from pathlib import Path


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_status(pid, key):
    """A figure of /proc/PID/status (VmRSS and the like in kB, Threads as a count)."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_for_web_server(url, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            urllib.request.urlopen(url + "/api/version", timeout=1).read()
            return
        except OSError:
            time.sleep(0.2)
    raise RuntimeError(f"the station's web server at {url} did not answer within {seconds} s")


RATE = 11025
LEAD_IN, A_SECONDS, B_SECONDS = 1.0, 1.0, 3.0


def udp_station_settings(udp, extra=""):
    """config.cfg of a bench station listening for raw PCM on 127.0.0.1:udp."""
    return ("[Section1]\naudio_threshold = 1000\ntone_offset = 0.0\nmp3_bitrate = 32k\nudp_audio_enabled = 1\n"
            f"input_device_name = UDP Audio Input\nudp_audio_bind_address = 127.0.0.1\nudp_audio_port = {udp}\n"
            "unknown_tone_detection_enabled = 0\n" + extra)


def send_bench_page(binary, udp, tail=5):
    """One 1000/1500 Hz two-tone page sent in real time by halvora-send; returns when its tones
    ended (seconds since 1970)."""
    started = time.time()
    sender = subprocess.run([str(Path(binary).parent / "halvora-send"), "--to", f"127.0.0.1:{udp}", "--raw",
                             "--rate", str(RATE), "--two-tone", f"1000:{A_SECONDS},1500:{B_SECONDS}",
                             "--lead-in", str(LEAD_IN), "--tail", str(tail)], capture_output=True)
    assert sender.returncode == 0, sender.stderr
    return started + LEAD_IN + A_SECONDS + B_SECONDS
