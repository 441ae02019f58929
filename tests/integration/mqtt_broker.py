"""A mosquitto broker on loopback for one test: a TLS listener with a certificate from a test CA,
a password file, and persistence, so that a subscriber's session outlives a restart; and
subscribers run as mosquitto_sub processes."""
import subprocess
import time
from pathlib import Path

from conftest import free_port
from mail_server import make_test_ca

USER = "station"
PASSWORD = "broker-secret"


class Broker:
    def __init__(self, folder: Path):
        self.folder = folder
        self.ca, cert, key = make_test_ca(folder / "ca")
        self.port = free_port()
        subprocess.run(["mosquitto_passwd", "-c", "-b", str(folder / "passwd"), USER, PASSWORD], check=True)
        (folder / "mosquitto.conf").write_text(
            f"user root\npersistence true\npersistence_location {folder}/\nallow_anonymous false\n"
            f"password_file {folder / 'passwd'}\nlog_dest file {folder / 'mosquitto.log'}\n"
            f"listener {self.port} 127.0.0.1\ncafile {self.ca}\ncertfile {cert}\nkeyfile {key}\n")
        self.proc = None
        self.subscribers = []

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", str(self.folder / "mosquitto.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while "mosquitto version" not in self.log() or "Opening ipv4 listen socket" not in self.log():
            assert time.time() < deadline and self.proc.poll() is None, self.log()
            time.sleep(0.05)
        return self

    def log(self):
        path = self.folder / "mosquitto.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def subscribe(self, name, topic="halvora/#", persistent=True, count=None):
        """A subscriber writing "topic payload" lines to <name>.txt; with `persistent` its session
        (and what it missed) outlives a restart of the broker."""
        output = open(self.folder / f"{name}.txt", "w")
        args = ["mosquitto_sub", "-h", "localhost", "-p", str(self.port), "--cafile", str(self.ca),
                "-u", USER, "-P", PASSWORD, "-t", topic, "-q", "1", "-v", "-i", name]
        if persistent:
            args.append("-c")
        if count:
            args += ["-C", str(count), "-W", "10"]
        proc = subprocess.Popen(args, stdout=output, stderr=subprocess.STDOUT)
        self.subscribers.append((proc, output))
        return proc

    def received(self, name):
        lines = (self.folder / f"{name}.txt").read_text().splitlines()
        return [tuple(line.split(" ", 1)) for line in lines if " " in line]

    def close(self):
        for proc, output in self.subscribers:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            output.close()
        self.stop()
