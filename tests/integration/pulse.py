"""A PulseAudio daemon with a null sink, started in a private runtime folder for one test."""
import os
import subprocess
import time
from pathlib import Path

SINK = "station_sink"

CONFIG = f"""load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name={SINK}
set-default-sink {SINK}
set-default-source {SINK}.monitor
"""


class PulseServer:
    def __init__(self, runtime: Path):
        self.runtime = runtime
        self.runtime.mkdir(mode=0o700, exist_ok=True)
        (self.runtime / "station.pa").write_text(CONFIG)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("PULSE")}
        self.env["XDG_RUNTIME_DIR"] = str(runtime)
        self.env["HOME"] = str(runtime)
        self.proc = None
        self.players = []

    def start(self):
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "-F", str(self.runtime / "station.pa"), "--daemonize=no",
             "--exit-idle-time=-1", "--use-pid-file=no",
             f"--log-target=file:{self.runtime / 'pa.log'}"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 15
        while time.time() < deadline:
            if subprocess.run(["pactl", "info"], env=self.env, capture_output=True).returncode == 0:
                return self
            time.sleep(0.1)
        raise RuntimeError("PulseAudio did not start")

    def play_tone(self, frequency, seconds=60, volume=0.5):
        """Plays a sine into the null sink (its monitor is what Halvora captures)."""
        player = subprocess.Popen(
            ["sox", "-q", "-n", "-r", "11025", "-c", "1", "-b", "16", "-t", "pulseaudio", SINK,
             "synth", str(seconds), "sine", str(frequency), "vol", str(volume)],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.players.append(player)
        return player

    def play_file(self, path):
        player = subprocess.Popen(["paplay", "-d", SINK, str(path)], env=self.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.players.append(player)
        return player

    def stop_players(self):
        for p in self.players:
            if p.poll() is None:
                p.kill()
            p.wait()
        self.players = []

    def stop(self):
        self.stop_players()
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc = None
