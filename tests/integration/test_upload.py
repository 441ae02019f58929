"""The recording of a page uploaded through the running program to real servers on loopback:
plain FTP into a remote folder (pyftpdlib), SFTP into the login folder (sshd) with the server's
key learnt on first contact and a changed key refused from then on."""
import base64
import os

import pytest

from conftest import MINIMAL_SETTINGS
from file_servers import FTP_PASSWORD, FTP_USER, FtpServer, SshServer
from test_alerts import TONES, make_page, send_page_over_udp
from test_network_audio import free_udp_port

# The page of the alert tests, held back for only two seconds so a second page counts.
PAGE_TONES = TONES.split("ignore_after")[0] + "ignore_after = 2\n" + TONES.split("ignore_after = 30\n")[1]


def upload_settings(udp, port, user, password, remote=""):
    return (MINIMAL_SETTINGS + "udp_audio_enabled = 1\ninput_device_name = UDP Audio Input\n"
            f"udp_audio_bind_address = 127.0.0.1\nudp_audio_port = {udp}\nlog_level = DEBUG\n"
            f"upload_ftp_server = 127.0.0.1\nupload_ftp_port = {port}\nupload_ftp_username = {user}\n"
            f"upload_ftp_password = {base64.b64encode(password.encode()).decode()}\n"
            f"upload_ftp_remote_path = {remote}\n")


def start_station(station, halvora_binary, settings, **ports):
    station.env = dict(station.env, **{k: str(v) for k, v in ports.items()})
    udp = free_udp_port()
    (station.folder / "tones.cfg").write_text(PAGE_TONES)
    station.write_settings(settings(udp))
    voice, _ = make_page(station.folder, halvora_binary)
    station.start()
    station.wait_for_log("Updated ToneConfigDict with 1 tone sets")
    # Every page comes from one sender, as from one radio feed: the station holds on to the sender
    # it takes for a few seconds after its last datagram.
    source = free_udp_port()
    return lambda: send_page_over_udp(halvora_binary, udp, voice, source)


def recordings(station):
    return sorted((station.folder / "audio").glob("*.mp3"))


def test_a_page_is_uploaded_by_ftp_into_the_remote_folder(station, halvora_binary, tmp_path):
    server = FtpServer(tmp_path / "ftp").start()
    (server.root / "pages" / "in").mkdir(parents=True)
    try:
        page = start_station(station, halvora_binary,
                             lambda udp: upload_settings(udp, 21, FTP_USER, FTP_PASSWORD, "pages/in"),
                             HALVORA_TEST_FTP_PORT=server.port)
        page()
        station.wait_for_log(" uploaded to 127.0.0.1", timeout=90)
        [mp3] = recordings(station)
        assert (server.root / "pages" / "in" / mp3.name).read_bytes() == mp3.read_bytes()
        log = station.log()
        assert "FTP UPLOAD STARTS HERE" in log
        assert f"Uploading ./audio/{mp3.name} to 127.0.0.1 with command STOR {mp3.name}" in log
        assert f"./audio/{mp3.name} uploaded to 127.0.0.1" in log
        assert "FTP upload function returning" in log
        assert FTP_PASSWORD not in log
        code, _, _ = station.stop()
        assert code == 0
    finally:
        server.stop()


@pytest.mark.skipif(os.geteuid() != 0, reason="the SFTP test adds a system user for sshd")
def test_sftp_learns_the_host_key_on_first_contact_and_refuses_a_changed_one(station, halvora_binary, tmp_path):
    server = SshServer(tmp_path / "ssh")
    try:
        server.start()
        # Port 990 is not 21: the upload goes by SFTP (to the test's sshd instead of port 22).
        page = start_station(station, halvora_binary,
                             lambda udp: upload_settings(udp, 990, server.user, server.password),
                             HALVORA_TEST_SFTP_PORT=server.port)
        known_hosts = station.folder / "logfiles" / "known_hosts"
        page()
        station.wait_for_log("successfully uploaded via SFTP to 127.0.0.1", timeout=90)
        [mp3] = recordings(station)
        assert (server.home / mp3.name).read_bytes() == mp3.read_bytes()
        log = station.log()
        assert "New host - will accept any host key" in log
        assert "Connected to new host, caching its hostkey" in log
        first_key = (server.folder / "host_ed25519.pub").read_text().split()[1]
        [entry] = known_hosts.read_text().splitlines()
        assert entry.split() == [f"[127.0.0.1]:{server.port}", "ssh-ed25519", first_key]

        # The server comes back with another key: the next upload is refused, the entry stays.
        server.stop()
        server.new_host_key()
        server.start()
        page()
        station.wait_for_log("Error uploading to 127.0.0.1", timeout=90)
        assert len(recordings(station)) == 2
        assert sorted(p.name for p in server.home.glob("*.mp3")) == [mp3.name]
        assert known_hosts.read_text().splitlines() == [entry]
        log = station.log()
        assert log.count("New host - will accept any host key") == 1
        assert "does not match its entry in logfiles/known_hosts" in log
        assert server.password not in log
        code, _, _ = station.stop()
        assert code == 0
    finally:
        server.remove()
