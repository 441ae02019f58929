"""Real upload servers on loopback for the upload tests: pyftpdlib (plain FTP, passive) in a
thread of the test process, and OpenSSH's sshd with a test user for SFTP. The station is pointed
at their ports through HALVORA_TEST_FTP_PORT and HALVORA_TEST_SFTP_PORT."""
import os
import pwd
import secrets
import shutil
import subprocess
import threading
import time
from pathlib import Path

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

from conftest import free_port

FTP_USER = "upload"
FTP_PASSWORD = "ftp pa55 word"


class FtpServer:
    def __init__(self, root: Path):
        self.root = root
        root.mkdir(parents=True, exist_ok=True)
        authorizer = DummyAuthorizer()
        authorizer.add_user(FTP_USER, FTP_PASSWORD, str(root), perm="elradfmwMT")
        authorizer.add_anonymous(str(root), perm="elradfmwMT")  # anonymous uploads would work
        handler = type("Handler", (FTPHandler,), {})
        handler.authorizer = authorizer
        base = free_port() // 10 * 10
        handler.passive_ports = range(base, base + 10)
        handler.banner = "test server"
        self.port = free_port()
        self.server = FTPServer(("127.0.0.1", self.port), handler)
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"timeout": 0.2},
                                       daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.server.close_all()


class SshServer:
    """sshd on a free loopback port with a fresh ed25519 host key and a test user that may log
    in with a password and use internal-sftp."""

    def __init__(self, folder: Path):
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.user = "hlvsftp" + secrets.token_hex(3)
        self.password = "sftp-" + secrets.token_hex(8)
        self.proc = None
        subprocess.run(["useradd", "-m", "-s", "/bin/sh", self.user], check=True, capture_output=True)
        subprocess.run(["chpasswd"], input=f"{self.user}:{self.password}\n", text=True, check=True,
                       capture_output=True)
        self.home = Path(pwd.getpwnam(self.user).pw_dir)
        self.new_host_key()

    def new_host_key(self):
        key = self.folder / "host_ed25519"
        for path in (key, key.with_suffix(".pub")):
            path.unlink(missing_ok=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
        (self.folder / "sshd_config").write_text(
            f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {key}\n"
            f"PidFile {self.folder / 'sshd.pid'}\nUsePAM no\nPasswordAuthentication yes\n"
            f"KbdInteractiveAuthentication no\nAllowUsers {self.user}\n"
            "Subsystem sftp internal-sftp\nStrictModes no\n")
        return key.with_suffix(".pub").read_text().split()[1]

    def start(self):
        os.makedirs("/run/sshd", exist_ok=True)
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-f", str(self.folder / "sshd_config"), "-D", "-e"],
                                     stdout=subprocess.DEVNULL, stderr=open(self.folder / "sshd.log", "a"))
        deadline = time.time() + 10
        while time.time() < deadline:
            if "Server listening" in (self.folder / "sshd.log").read_text():
                return self
            assert self.proc.poll() is None, (self.folder / "sshd.log").read_text()
            time.sleep(0.05)
        raise AssertionError("sshd did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def remove(self):
        self.stop()
        subprocess.run(["userdel", "-r", self.user], capture_output=True)
        shutil.rmtree(self.home, ignore_errors=True)
