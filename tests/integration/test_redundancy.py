"""A primary and a backup station on one channel, each a real Halvora process fed the same page
over UDP, coordinating through real tracking files: a shared local folder, an FTP server
(pyftpdlib) and SFTP (sshd). The page is handled once: the backup aborts its recording when the
primary already noted the page; a page only the backup hears is handled by the backup. Every
instance keeps its heartbeat line on the file server, and the administrator gets an e-mail when
a peer falls silent and when it returns."""
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from conftest import MINIMAL_SETTINGS, Station, free_port
from file_servers import FTP_PASSWORD, FTP_USER, FtpServer, SshServer
from mail_server import MailServer, mail_settings
from test_alerts import TONES, make_page
from test_network_audio import free_udp_port

PAGE = "Station 1 All Call"
OTHER = "Station 2"
DELAY = 3
# Two tone sets: the page of the alert tests (held back 8 s, so that the backup's reset after an
# abort comes 8 - DELAY s later) and a second one that only the backup is sent.
TWO_TONE_SETS = (TONES.split("ignore_after")[0] + "ignore_after = 8\n"
                 + TONES.split("ignore_after = 30\n")[1].split("alert_command")[0]
                 + "text_emails = crew@example.org\ntext_email_send = both\n\n"
                 + f"[Tone2]\ndescription = {OTHER}\natone = 1200.0\nbtone = 1800.0\natonelength = 1.0\n"
                 + "btonelength = 3.0\nignore_after = 8\nrecord_seconds = 2\nrelease_time = 1\n"
                 + "text_emails = crew@example.org\ntext_email_send = both\n")
# Seconds of silence after which a peer is reported down, in the file-server tests: long enough
# that a station busy encoding a recording on a loaded computer still writes its heartbeat in time.
DOWN = 12
TRACKING_LINE = re.compile(r"^(.+)\t(\d+\.\d+)$")


@pytest.fixture
def mail_server(tmp_path):
    server = MailServer(tmp_path / "mail").start()
    yield server
    server.stop()


class Pair:
    """Stations in folders of their own under the test's folder, each listening on its own UDP
    port, with one voice message for the pages."""

    def __init__(self, tmp_path, binary, env):
        self.tmp_path, self.binary, self.env = tmp_path, binary, env
        self.stations = []

    def station(self, name, redundant_cfg, tones=TONES, extra="", env=None):
        folder = self.tmp_path / name
        folder.mkdir()
        s = Station(folder, self.binary, dict(self.env, **(env or {})))
        s.udp = free_udp_port()
        s.source = free_udp_port()  # the radio channel's feed: one sender for all its pages
        (folder / "tones.cfg").write_text(tones)
        s.write_settings(MINIMAL_SETTINGS + "udp_audio_enabled = 1\ninput_device_name = UDP Audio Input\n"
                         f"udp_audio_bind_address = 127.0.0.1\nudp_audio_port = {s.udp}\nlog_level = DEBUG\n"
                         + extra)
        if redundant_cfg is not None:
            s.write_settings(redundant_cfg, "redundant.cfg")
        self.voice, _ = make_page(folder, self.binary)
        self.stations.append(s)
        return s

    def start(self, *stations):
        for s in stations:
            s.start()
        for s in stations:
            s.wait_for_log("Updated ToneConfigDict with")

    def send(self, *stations, tones="1000:1.0,1500:3.0"):
        """Plays the page to the stations at the same moment, as one radio channel would."""
        senders = [subprocess.Popen([str(self.binary.parent / "halvora-send"), "--to", f"127.0.0.1:{s.udp}",
                                     "--from", f"127.0.0.1:{s.source}", "--raw", "--rate", "11025", "--two-tone", tones, "--message", str(self.voice),
                                     "--lead-in", "1", "--tail", "4"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                   for s in stations]
        for sender in senders:
            assert sender.wait(timeout=60) == 0, sender.stderr.read()

    def kill(self):
        for s in self.stations:
            s.kill()


@pytest.fixture
def pair(tmp_path, halvora_binary, quiet_env):
    p = Pair(tmp_path, halvora_binary, quiet_env)
    yield p
    p.kill()


def subjects(messages):
    return [m["Subject"].rstrip() for m in messages]


def recordings(station):
    """The MP3 files, and any WAV file: a backup that aborts leaves neither."""
    folder = station.folder / "audio"
    return sorted(p.name for p in folder.iterdir() if p.suffix in (".mp3", ".wav")) if folder.exists() else []


def local_cfg(tracking_file, delay, **extra):
    return ("[redundancy]\nfile_access = local\n"
            f"tone_tracking_file = {tracking_file}\nredundant_delay = {delay}\n"
            + "".join(f"{k} = {v}\n" for k, v in extra.items()))


def server_cfg(port, user, password, delay, down_time, alias=None):
    return ("[Backup]\nfile_access = ftp\ntone_tracking_file = tones.txt\n"
            f"redundant_delay = {delay}\nredundant_down_alert_time = {down_time}\n"
            + (f"redundant_instance_alias = {alias}\n" if alias else "")
            + f"ftp_server = 127.0.0.1\nftp_port = {port}\nftp_username = {user}\n"
            f"FTP_Password = {password}\nHLV_tracking_file = instances.txt\n"
            "redundant_admin_email = admin@example.org\n")


def tracking_lines(path):
    return [TRACKING_LINE.match(line).groups() for line in path.read_text().splitlines()]


def wait_until(condition, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return
        time.sleep(0.2)
    raise AssertionError(f"{what} did not happen within {timeout} s")


def test_a_shared_folder_lets_the_backup_drop_what_the_primary_handled(pair, mail_server, tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    tracking = shared / "tones.txt"
    tracking.write_text(f"{PAGE}\t1.5\n")  # from an earlier run: emptied at start-up
    mail = mail_settings(mail_server, mail_server.starttls_port, "STARTTLS")
    env = {"SSL_CERT_FILE": str(mail_server.ca)}
    primary = pair.station("primary", local_cfg(tracking, 0), TWO_TONE_SETS, mail, env)
    backup = pair.station("backup", local_cfg(tracking, DELAY), TWO_TONE_SETS, mail, env)
    pair.start(primary, backup)
    for s in (primary, backup):
        assert f"successfully cleared {tracking}" in s.log()
    assert tracking.read_text() == ""

    pair.send(primary, backup)
    backup.wait_for_log(f"Redundant duplicate detected - aborting recording for {PAGE}", timeout=60)
    primary.wait_for_log(f"Sending text email for {PAGE}", timeout=60)
    [(description, when)] = tracking_lines(tracking)
    assert description == PAGE
    log = backup.log()
    for line in (f"Checking for redundant tone detection: waiting {DELAY} seconds to check {tracking}",
                 f"Checking local {tracking} for duplicate of {PAGE}",
                 f"Found duplicate tone detection: {PAGE} at {when}",
                 f"Duplicate tone detected - requesting recording abort for {PAGE}",
                 f"Scheduled redundant tone reset for '{PAGE}' after {8 - DELAY}.0 seconds (recording aborted)"):
        assert line in log
    assert "Sending pre-alert text email" not in log  # a backup leaves these to its primary
    assert "Adding tone" not in log and f"Adding tone {PAGE} to redundant tracking file {tracking}" in primary.log()
    assert [name[-4:] for name in recordings(primary)] == [".mp3"] and recordings(backup) == []
    assert len(mail_server.wait_for(2)) == 2  # the primary's before and after e-mails

    # A page that only the backup hears: no duplicate, so the backup handles it in full, but
    # still without the before-record e-mail.
    pair.send(backup, tones="1200:1.0,1800:3.0")
    backup.wait_for_log(f"Sending text email for {OTHER}", timeout=60)
    assert [name[-4:] for name in recordings(backup)] == [".mp3"]
    assert recordings(backup)[0].startswith("Station_2_")
    assert f"Checking local {tracking} for duplicate of {OTHER}" in backup.log()
    assert "Found duplicate tone detection: Station 2" not in backup.log()
    assert len(mail_server.wait_for(3)) == 3
    assert len(tracking_lines(tracking)) == 1
    for s in (primary, backup):
        assert s.stop()[0] == 0


def test_over_ftp_a_page_is_handled_once_and_a_silent_peer_is_reported(pair, mail_server, tmp_path):
    server = FtpServer(tmp_path / "ftp").start()
    try:
        mail = mail_settings(mail_server, mail_server.starttls_port, "STARTTLS")
        env = {"SSL_CERT_FILE": str(mail_server.ca)}
        primary = pair.station("primary", server_cfg(server.port, FTP_USER, FTP_PASSWORD, 0, DOWN, "Primary HQ"),
                               extra=mail, env=env)
        backup = pair.station("backup", server_cfg(server.port, FTP_USER, FTP_PASSWORD, DELAY, DOWN),
                              extra=mail, env=env)
        pair.start(primary)
        primary.wait_for_log("successfully cleared remote tone tracking file tones.txt on 127.0.0.1")
        assert "successfully created instances.txt on 127.0.0.1" in primary.log()
        pair.start(backup)
        backup.wait_for_log("successfully cleared remote tone tracking file tones.txt on 127.0.0.1")
        assert "successfully created" not in backup.log()  # the file exists and is kept
        instances = server.root / "instances.txt"
        wait_until(lambda: {"Primary HQ", "HLV delay of 3 seconds"} <= {
            line.split("\t")[0] for line in instances.read_text().splitlines()}, 15, "both heartbeats")

        # A line older than two hours, and one that is not a detection, are dropped at the next
        # detection.
        (server.root / "tones.txt").write_text(f"Old Page\t{time.time() - 3 * 3600}\nno tab here\n")
        pair.send(primary, backup)
        backup.wait_for_log(f"Redundant duplicate detected - aborting recording for {PAGE}", timeout=60)
        primary.wait_for_log("Created MP3 file: ", timeout=60)
        [(description, _)] = tracking_lines(server.root / "tones.txt")
        assert description == PAGE
        assert f"Checking tones.txt on 127.0.0.1 for duplicate of {PAGE}" in backup.log()
        assert len(recordings(primary)) >= 1 and recordings(backup) == []

        # No e-mail so far: both heartbeats kept up while the page was handled.
        assert subjects(mail_server.messages()) == []

        # The primary falls silent: the backup reports it once.
        assert primary.stop()[0] == 0
        messages = mail_server.wait_for(1, timeout=3 * DOWN)
        assert len(messages) == 1, subjects(messages)
        [down] = messages
        assert down["Subject"].rstrip() == "Primary HQ Halvora down"
        assert down.rcpt_tos == ["admin@example.org"]
        assert re.fullmatch(r"Halvora instance Primary HQ has not been heard from for [01] minutes",
                            down.text().strip()), down.text()
        assert "Halvora instance Primary HQ has not been heard from" in backup.log()
        [primary_line] = [line for line in instances.read_text().splitlines() if line.startswith("Primary HQ\t")]
        assert primary_line.endswith("\t1")
        time.sleep(DOWN)  # three more passes of the backup
        assert len(mail_server.messages()) == 1, subjects(mail_server.messages())

        # Its return: it finds its line marked, announces itself and clears the mark.
        primary.start()
        messages = mail_server.wait_for(2, timeout=3 * DOWN)
        assert len(messages) == 2, subjects(messages)
        assert messages[1]["Subject"].rstrip() == "Primary HQ Halvora back up"
        assert messages[1].text().strip() == "Halvora instance Primary HQ is back online."
        wait_until(lambda: any(re.fullmatch(r"Primary HQ\t\d+\.\d+", line)
                               for line in instances.read_text().splitlines()), 15, "the mark's removal")
        assert FTP_PASSWORD not in primary.log() + backup.log()
        for s in (primary, backup):
            assert s.stop()[0] == 0
    finally:
        server.stop()


@pytest.mark.skipif(os.geteuid() != 0, reason="the SFTP test adds a system user for sshd")
def test_over_sftp_the_host_key_is_learnt_and_a_page_is_handled_once(pair, tmp_path):
    server = SshServer(tmp_path / "ssh")
    try:
        server.start()
        env = {"HALVORA_TEST_SFTP_PORT": str(server.port)}
        primary = pair.station("primary", server_cfg(22, server.user, server.password, 0, 6), env=env)
        backup = pair.station("backup", server_cfg(22, server.user, server.password, DELAY, 6), env=env)
        pair.start(primary, backup)
        for s in (primary, backup):
            s.wait_for_log("successfully cleared remote tone tracking file tones.txt on 127.0.0.1")
            log = s.log()
            assert "New host - will accept any host key" in log
            assert "Connected to new host, caching its hostkey" in log
            [entry] = (s.folder / "logfiles" / "known_hosts").read_text().splitlines()
            assert entry.startswith(f"[127.0.0.1]:{server.port} ssh-ed25519 ")
        pair.send(primary, backup)
        backup.wait_for_log(f"Redundant duplicate detected - aborting recording for {PAGE}", timeout=60)
        primary.wait_for_log("Created MP3 file: ", timeout=60)
        [(description, _)] = tracking_lines(server.home / "tones.txt")
        assert description == PAGE
        assert recordings(backup) == []
        wait_until(lambda: len((server.home / "instances.txt").read_text().splitlines()) == 2, 15,
                   "both heartbeats")
        assert server.password not in primary.log() + backup.log()
        for s in (primary, backup):
            assert s.stop()[0] == 0
    finally:
        server.remove()


class SilentServer:
    """Accepts connections and never answers: a file server that hangs."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.held = []
        threading.Thread(target=self._hold, daemon=True).start()

    def _hold(self):
        while True:
            try:
                self.held.append(self.listener.accept()[0])
            except OSError:
                return

    def stop(self):
        self.listener.close()
        for c in self.held:
            c.close()


def test_without_a_file_server_both_stations_still_handle_the_page(pair, tmp_path):
    silent = SilentServer()
    try:
        # The primary's server hangs; the backup's is not there at all.
        primary = pair.station("primary", server_cfg(silent.port, "u", "p", 0, 300))
        backup = pair.station("backup", server_cfg(free_port(), "u", "p", DELAY, 300))
        pair.start(primary, backup)
        backup.wait_for_log("Could not clear tones.txt or instances.txt on 127.0.0.1", timeout=30)
        primary.wait_for_log("Could not clear tones.txt or instances.txt on 127.0.0.1", timeout=30)
        pair.send(primary, backup)
        for s in (primary, backup):
            s.wait_for_log("Created MP3 file: ", timeout=90)
        primary.wait_for_log("Could not write remote file tones.txt: ", timeout=40)
        log = primary.log()
        # The alert did not wait for the hanging server.
        assert log.index("starting new alert at") < log.index("Could not write remote file tones.txt")
        assert "Could not read remote file tones.txt: " in backup.log()
        assert "Duplicate tone detected" not in backup.log()
        assert "Failed to write HLV tracking file to remote server" in backup.log()
        for s in (primary, backup):
            assert [name[-4:] for name in recordings(s)] == [".mp3"]
            assert s.stop()[0] == 0
    finally:
        silent.stop()


def test_a_bad_redundancy_file_leaves_the_station_running_alone(pair):
    s = pair.station("alone", "[redundancy]\nfile_access = local\ntone_tracking_file = t.txt\n"
                              "redundant_delay = soon\n")
    pair.start(s)
    log = s.log()
    assert "Error in redundant config processing" in log
    assert "Redundancy on" not in log and not (s.folder / "t.txt").exists()
    assert s.stop()[0] == 0
