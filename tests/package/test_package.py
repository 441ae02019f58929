"""The package as an administrator meets it: built, checked by lintian, installed with apt-get,
the service's own start command run as the service user and spoken to over the service
manager's notify socket while pages arrive, a second receiver beside it, an upgrade that keeps
the station's files, and a purge that removes them. The tests run in this order, each on what
the one before left; these computers have no systemd as PID 1, so the units are checked with
systemd-analyze and their commands run by the test."""
import os
import pwd
import grp
import shlex
import signal
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from notify_socket import NotifySocket  # noqa: E402

UNITS = Path("/lib/systemd/system")
STATE = Path("/var/lib/halvora")
LOGS = Path("/var/log/halvora")
WANTS = Path("/etc/systemd/system/multi-user.target.wants/halvora.service")


def run(*args, **kwargs):
    return subprocess.run(list(args), capture_output=True, text=True, **kwargs)


def apt_install(path):
    result = run("apt-get", "install", "-y", "-q", str(path),
                 env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def installed_version():
    return run("dpkg-query", "-W", "-f=${Version}", "halvora").stdout


def service_section(unit_name):
    """The [Service] lines of an installed unit (key -> list of values), %i filled for a
    template instance such as "halvora@radio2.service"."""
    template, _, instance = unit_name.partition("@")
    instance = instance.removesuffix(".service")
    path = UNITS / (f"{template}@.service" if instance else unit_name)
    values, section = {}, None
    for line in path.read_text().splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            values.setdefault(key, []).append(value.replace("%i", instance))
    return values


class ServiceRun:
    """A unit's ExecStartPre and ExecStart, run as its user in its folders the way systemd would
    (without the sandbox), with a notify socket and a watchdog of WATCHDOG seconds."""

    WATCHDOG = 4

    def __init__(self, unit_name):
        self.unit = service_section(unit_name)
        self.user = self.unit["User"][0]
        self.folder = Path(self.unit["WorkingDirectory"][0])
        self.log_folder = LOGS / self.unit["LogsDirectory"][0].removeprefix("halvora").lstrip("/")
        self.socket_folder = Path(tempfile.mkdtemp(prefix="halvora-notify-"))
        self.socket_folder.chmod(0o755)
        self.notify = NotifySocket(self.socket_folder / "notify.sock", open_to_all=True)
        self.env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
                    "HOME": str(STATE), "NOTIFY_SOCKET": self.notify.path,
                    "WATCHDOG_USEC": str(self.WATCHDOG * 1_000_000)}
        for assignment in self.unit.get("Environment", []):
            key, value = assignment.split("=", 1)
            self.env[key] = value
        self.proc = None

    def as_user(self, command):
        return ["setpriv", f"--reuid={self.user}", f"--regid={self.user}", "--init-groups", "--",
                *shlex.split(command)]

    def start(self):
        # What StateDirectory= and LogsDirectory= do before the first command.
        for folder in (self.folder, self.log_folder):
            run("install", "-d", "-o", self.user, "-g", self.user, "-m", "0750", str(folder))
        for command in self.unit.get("ExecStartPre", []):
            result = run(*self.as_user(command), cwd=self.folder, env=self.env)
            assert result.returncode == 0, result.stderr
        self.console = open(self.socket_folder / "console.txt", "w")
        self.proc = subprocess.Popen(self.as_user(self.unit["ExecStart"][0]), cwd=self.folder,
                                     env=self.env, stdout=self.console, stderr=subprocess.STDOUT)
        return self

    def log(self):
        path = self.log_folder / "Halvora.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def wait_for_log(self, text, timeout):
        deadline = time.monotonic() + timeout
        while text not in self.log():
            assert self.proc.poll() is None, self.log()[-3000:]
            assert time.monotonic() < deadline, f"'{text}' not logged:\n{self.log()[-3000:]}"
            time.sleep(0.2)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=30)
        time.sleep(0.3)
        self.console.close()
        self.notify.close()
        shutil.rmtree(self.socket_folder)
        return code


def set_option(path, key, value):
    lines = [line for line in path.read_text().splitlines() if not line.startswith(f"{key} ")]
    path.write_text("\n".join(lines) + f"\n{key} = {value}\n")


def send_page(port, *page):
    result = run("/usr/bin/halvora-send", "--to", f"127.0.0.1:{port}", "--lead-in", "0.5", *page)
    assert result.returncode == 0, result.stderr


def test_lintian_finds_no_error(deb):
    result = run("lintian", "--fail-on", "error", str(deb))
    assert result.returncode == 0, result.stdout + result.stderr
    assert not [line for line in result.stdout.splitlines() if line.startswith("E:")], result.stdout


def test_apt_installs_the_service_its_user_and_folders(deb):
    apt_install(deb)
    assert installed_version() == deb.name.split("_")[1]

    user = pwd.getpwnam("halvora")
    assert user.pw_uid < 1000 and user.pw_dir == str(STATE)
    assert user.pw_shell in ("/usr/sbin/nologin", "/bin/false")
    assert "halvora" in grp.getgrnam("audio").gr_mem

    for folder in (STATE, LOGS, STATE / "audio", STATE / "tmp"):
        info = folder.stat()
        assert (info.st_uid, stat.S_IMODE(info.st_mode)) == (user.pw_uid, 0o750), folder
    assert stat.S_IMODE((STATE / "config.cfg").stat().st_mode) == 0o600
    assert (STATE / "config.cfg").read_text() == Path("/usr/share/halvora/config.cfg").read_text()
    assert "Station 1 All Call" in (STATE / "tones.cfg").read_text()

    # Program files are root's and nobody else may change them.
    for path in [Path("/usr/bin/halvora-send"), *Path("/usr/lib/halvora").rglob("*")]:
        info = path.lstat()
        assert info.st_uid == 0 and not info.st_mode & 0o022, path
    assert os.path.realpath("/usr/bin/halvora") == "/usr/lib/halvora/halvora"
    assert (Path("/usr/lib/halvora/gui") / "index.html").exists()
    assert run("/usr/bin/halvora", "--version").stdout.splitlines()[-1] == "77a"

    # Started at boot.
    assert WANTS.is_symlink() and os.readlink(WANTS) == str(UNITS / "halvora.service")
    result = run("systemd-analyze", "verify", "halvora.service", "halvora@radio2.service")
    assert result.returncode == 0 and result.stdout + result.stderr == "", result.stdout + result.stderr
    unit = service_section("halvora.service")
    assert unit["Type"] == ["notify"] and unit["Restart"] == ["on-failure"]
    assert unit["WatchdogSec"] == ["30"] and unit["ProtectSystem"] == ["strict"]


def test_the_services_run_as_their_user_tell_the_manager_and_record_pages(deb):
    main = ServiceRun("halvora.service")
    radio2_folder = STATE / "radio2"
    second = ServiceRun("halvora@radio2.service")
    try:
        main.start()
        main.notify.wait_for("READY=1", timeout=90)
        ready = main.notify.times_of("READY=1")[0]
        # This computer has no sound card: the station listens on the network input instead.
        assert "Defaulting to network audio ingress." in main.log()
        assert "UDP Audio Source started on 0.0.0.0:4001" in main.log()

        # The second receiver's folder comes from the unit; it gets its own ports before it starts.
        run("install", "-d", "-o", "halvora", "-g", "halvora", "-m", "0750", str(radio2_folder))
        run(*second.as_user(f"/usr/lib/halvora/prepare-working-folder {radio2_folder}"))
        set_option(radio2_folder / "config.cfg", "udp_audio_port", "4002")
        set_option(radio2_folder / "config.cfg", "gui_remote_access_port", "8090")
        second.start()
        second.notify.wait_for("READY=1", timeout=90)

        send_page(4001, "--two-tone", "1000:1.0,1500:3.0")
        send_page(4002, "--long-tone", "1200:8")
        main.wait_for_log("Station 1 All Call Tone Set Found", timeout=30)
        second.wait_for_log("County Fire Longtone Tone Set Found", timeout=30)
        main.wait_for_log("RECORDING COMPLETE", timeout=90)
        second.wait_for_log("RECORDING COMPLETE", timeout=90)
        time.sleep(3)

        main_records = list((STATE / "audio").glob("Station_1_All_Call_*.mp3"))
        second_records = list((radio2_folder / "audio").glob("County_Fire_Longtone_*.mp3"))
        assert len(main_records) == 1 and len(second_records) == 1
        assert main_records[0].stat().st_uid == pwd.getpwnam("halvora").pw_uid
        assert "County Fire" not in main.log() and "Station 1 All Call Tone" not in second.log()
        assert (LOGS / "radio2" / "Halvora.log").exists()

        # The watchdog heard from the detection loop all along, the pages and recordings included.
        ticks = [t for t in main.notify.times_of("WATCHDOG=1") if t >= ready]
        gaps = [b - a for a, b in zip(ticks, ticks[1:])]
        assert len(ticks) >= 10 and max(gaps) < ServiceRun.WATCHDOG, gaps
    finally:
        codes = [s.stop() for s in (main, second) if s.proc is not None]
    assert codes == [0, 0]
    for s in (main, second):
        assert s.notify.times_of("STOPPING=1"), s.notify.messages


def test_an_upgrade_keeps_settings_tone_sets_and_recordings(deb, tmp_path):
    set_option(STATE / "config.cfg", "instance_id", "Engine 7")
    with (STATE / "tones.cfg").open("a") as f:
        f.write("\n[Tone2]\ndescription = Station 2 All Call\natone = 700.0\nbtone = 900.0\n"
                "atonelength = 1.0\nbtonelength = 3.0\n")
    kept = {path: path.read_bytes() for path in
            [STATE / "config.cfg", STATE / "tones.cfg", *STATE.glob("audio/*.mp3"),
             STATE / "radio2" / "config.cfg", *STATE.glob("radio2/audio/*.mp3")]}
    assert len(kept) == 5

    # The newer build: the same package with a higher version.
    tree = tmp_path / "newer"
    subprocess.run(["dpkg-deb", "-R", str(deb), str(tree)], check=True)
    control = tree / "DEBIAN" / "control"
    old = installed_version()
    control.write_text(control.read_text().replace(f"Version: {old}", f"Version: {old}+1"))
    newer = tmp_path / f"halvora_{old}+1.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(newer)], check=True,
                   capture_output=True)
    apt_install(newer)
    assert installed_version() == f"{old}+1"
    for path, content in kept.items():
        assert path.read_bytes() == content, path
    assert stat.S_IMODE((STATE / "config.cfg").stat().st_mode) == 0o600
    assert WANTS.is_symlink()


def test_a_purge_removes_the_data_and_the_service(deb):
    result = run("apt-get", "purge", "-y", "-q", "halvora")
    assert result.returncode == 0, result.stderr
    assert installed_version() == ""
    for path in (STATE, LOGS, Path("/usr/lib/halvora"), UNITS / "halvora.service"):
        assert not path.exists(), path
    assert not WANTS.is_symlink()
