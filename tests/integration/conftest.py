"""Fixtures for running the built program as a process in a working folder of its own."""
import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

MINIMAL_SETTINGS = """[Section1]
audio_threshold = 1000
tone_offset = 0.0
mp3_bitrate = 32k
"""


def pytest_addoption(parser):
    parser.addoption("--halvora", action="store", required=True, help="path of the built program")


@pytest.fixture(scope="session")
def halvora_binary(request):
    return Path(request.config.getoption("--halvora")).resolve()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Station:
    """A working folder holding a copy of the program, so its logfiles/ folder is private."""

    def __init__(self, folder: Path, binary: Path, env: dict):
        self.folder = folder
        self.program = folder / "halvora"
        shutil.copy2(binary, self.program)
        self.env = env
        self.proc = None
        self.user = None  # run as this user (the test runs as root)

    @property
    def log_file(self):
        return self.folder / "logfiles" / "Halvora.log"

    def log(self):
        return self.log_file.read_text(encoding="utf-8") if self.log_file.exists() else ""

    def write_settings(self, text, name="config.cfg"):
        path = self.folder / name
        path.write_bytes(text.encode("utf-8") if isinstance(text, str) else text)
        return path

    def run(self, *args, timeout=60, input=""):
        return subprocess.run([str(self.program), *args], cwd=self.folder, env=self.env,
                              capture_output=True, text=True, timeout=timeout, input=input)

    def start(self, *args):
        # Console output goes to files: a pipe nobody reads would fill up and stall the program.
        self.stdout = open(self.folder / "stdout.txt", "w")
        self.stderr = open(self.folder / "stderr.txt", "w")
        as_user = ["setpriv", f"--reuid={self.user}", f"--regid={self.user}", "--clear-groups", "--"] \
            if self.user else []
        self.proc = subprocess.Popen([*as_user, str(self.program), *args], cwd=self.folder, env=self.env,
                                     stdout=self.stdout, stderr=self.stderr)
        return self.proc

    def wait_for_log(self, text, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.log():
                return True
            if self.proc is not None and self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError(f"'{text}' not logged within {timeout} s; log:\n{self.log()[-4000:]}")

    def stop(self, sig=signal.SIGTERM, timeout=10):
        self.proc.send_signal(sig)
        self.proc.wait(timeout=timeout)
        return self.proc.returncode, self._output("stdout"), self._output("stderr")

    def _output(self, name):
        getattr(self, name).close()
        return (self.folder / f"{name}.txt").read_text(errors="replace")

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def quiet_env(tmp_path):
    """An environment without any sound server (PortAudio finds no device) and without a desktop
    (the program runs without a tray unless a test gives it a display)."""
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    desktop = ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PULSE") and k not in desktop}
    env["XDG_RUNTIME_DIR"] = str(runtime)
    env["HOME"] = str(tmp_path)
    return env


@pytest.fixture
def station(tmp_path, halvora_binary, quiet_env):
    folder = tmp_path / "station"
    folder.mkdir()
    s = Station(folder, halvora_binary, quiet_env)
    yield s
    s.kill()


@pytest.fixture
def pulse(tmp_path):
    """A PulseAudio daemon of its own with a null sink, the test's sound card."""
    from pulse import PulseServer
    server = PulseServer(tmp_path / "pulse-runtime").start()
    yield server
    server.stop()


@pytest.fixture
def artefacts(halvora_binary, request):
    """A folder beside the build for what a test keeps for people to look at (screenshots)."""
    folder = halvora_binary.parent / "test-artefacts" / request.node.name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


@pytest.fixture
def lan_peer():
    """Another computer on the LAN with 40 addresses (see lan_peer.py), removed afterwards."""
    from lan_peer import LanPeer
    peer = LanPeer(40)
    try:
        yield peer.create()
    finally:
        peer.remove()
