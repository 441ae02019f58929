"""E-mail through the running program to a real SMTP server on loopback: the e-mails of a page
played in over UDP (before and after the recording, the MP3 attached, tags filled, gateway
addresses sent one by one), and the GUI's /api/mail route over plain text, STARTTLS and TLS,
with BCC, a retry after a refused connection and a wrong password; addresses that are no
mailbox never reach the server."""
import json
import re
import shutil

import pytest

from conftest import MINIMAL_SETTINGS, free_port
from mail_server import PASSWORD, REFUSED, USER, MailServer, mail_settings
from test_alerts import TONES, make_page, send_page_over_udp
from test_network_audio import free_udp_port
from web_client import request, scenario, wait_for_gui

DATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4}$")
RECORDING = "Station_5_2025_03_09_14_07_03.mp3"
PEOPLE_TIME = r"\d{2}:\d{2}:\d{2} on \d{2}/\d{2}/\d{2}"


@pytest.fixture
def mail_server(tmp_path):
    server = MailServer(tmp_path / "mail").start()
    yield server
    server.stop()


def trust_test_ca(station, server):
    station.env = dict(station.env, SSL_CERT_FILE=str(server.ca))


def check_headers(message, subject):
    assert message["Subject"] == subject
    assert message["From"] == USER
    assert message["X-Priority"] == "1"
    assert DATE.match(message["Date"]), message["Date"]
    assert re.match(r"^<[^@<>]+@example\.org>$", message["Message-ID"]), message["Message-ID"]


def no_password_in(station):
    import base64
    log = station.log()
    for secret in (PASSWORD, base64.b64encode(PASSWORD.encode()).decode()):
        assert secret not in log


# The page of the recording tests, with e-mails.
PAGE_TONES = TONES.split("alert_command")[0] + """email_subject = [d] paged at [t]
email_body = Listen to [mp3]
mp3_emails = chief@example.org, 5551234567@vtext.com,
text_emails = crew@example.org
text_email_send = both
"""


@pytest.mark.parametrize("ffmpeg", [True, False], ids=["mp3", "wav without ffmpeg"])
def test_a_page_sends_text_emails_before_and_after_and_the_recording(station, halvora_binary, mail_server,
                                                                      tmp_path, ffmpeg):
    udp = free_udp_port()
    trust_test_ca(station, mail_server)
    if not ffmpeg:
        (tmp_path / "empty").mkdir()
        station.env = dict(station.env, PATH=str(tmp_path / "empty"))
    (station.folder / "tones.cfg").write_text(PAGE_TONES)
    station.write_settings(MINIMAL_SETTINGS + "udp_audio_enabled = 1\ninput_device_name = UDP Audio Input\n"
                           f"udp_audio_bind_address = 127.0.0.1\nudp_audio_port = {udp}\n"
                           "email_send_sequential = Verizon\nemail_priority = 1\nlog_level = DEBUG\n"
                           + ("" if ffmpeg else "keep_wav = 1\n")
                           + mail_settings(mail_server, mail_server.starttls_port, "STARTTLS"))
    voice, _ = make_page(station.folder, halvora_binary)
    station.start()
    station.wait_for_log("Updated ToneConfigDict with 1 tone sets")
    send_page_over_udp(halvora_binary, udp, voice)
    messages = mail_server.wait_for(4, timeout=90)
    assert len(messages) == 4, [m.rcpt_tos for m in messages]

    [recording] = (station.folder / "audio").iterdir()
    assert recording.suffix == (".mp3" if ffmpeg else ".wav")
    mp3 = recording.with_suffix(".mp3")  # the name the tags give, with or without ffmpeg
    subject = re.compile(rf"^Station 1 All Call paged at {PEOPLE_TIME}$")
    # The text e-mail at detection comes first; its [mp3] was filled before the recording.
    before, rest = messages[0], messages[1:]
    assert before.rcpt_tos == ["crew@example.org"] and before.attachments() == []
    assert before.text().strip() == f"Listen to {mp3.name}"
    by_recipients = {tuple(m.rcpt_tos): m for m in rest}
    assert set(by_recipients) == {("chief@example.org",), ("5551234567@vtext.com",), ("crew@example.org",)}
    for recipients, m in by_recipients.items():
        assert subject.match(m["Subject"]), m["Subject"]
        check_headers(m, m["Subject"])
        assert m["To"] == recipients[0]  # the gateway address alone in its own e-mail
        assert m.text().strip() == f"Listen to {mp3.name}"
        assert m.mail_from == USER
    for address in ("chief@example.org", "5551234567@vtext.com"):
        [(name, kind, data)] = by_recipients[(address,)].attachments()
        kind_expected = "audio/mpeg" if ffmpeg else "audio/x-wav"
        assert (name, kind, data) == (recording.name, kind_expected, recording.read_bytes())
    assert by_recipients[("crew@example.org",)].attachments() == []
    # One login per send: the MP3 group and individual e-mails share one conversation.
    assert [ok for _, ok in mail_server.logins] == [True, True, True]

    log = station.log()
    assert "Sending pre-alert text email for Station 1 All Call" in log
    assert ("Sending MP3 email for Station 1 All Call" in log) == ffmpeg
    assert ("ffmpeg not found, sending as WAV file instead of mp3" in log) != ffmpeg
    assert "Sending text email for Station 1 All Call" in log
    kind = "MP3" if ffmpeg else "WAV"
    assert re.search(rf"{kind} Group Email sent to chief@example\.org via localhost on port \d+ using STARTTLS "
                     rf"Station 1 All Call paged at {PEOPLE_TIME} {PEOPLE_TIME}", log)
    assert f"{kind} Individual Email sent to 5551234567@vtext.com via localhost" in log
    assert "starting TLS" in log and "logged in" in log
    no_password_in(station)
    code, _, _ = station.stop()
    assert code == 0


# A tone set whose text e-mail list holds a good address and one that carries an SMTP command
# on a line of its own (a continuation line of tones.cfg).
HOSTILE_LIST_TONES = TONES.split("alert_command")[0] + """text_emails = good@example.org, a@x>
\tRCPT TO:<stolen@example.org
text_email_send = before record
"""


def test_a_page_mails_the_good_address_of_a_list_and_refuses_the_hostile_one(station, halvora_binary,
                                                                            mail_server):
    udp = free_udp_port()
    trust_test_ca(station, mail_server)
    (station.folder / "tones.cfg").write_text(HOSTILE_LIST_TONES)
    station.write_settings(MINIMAL_SETTINGS + "udp_audio_enabled = 1\ninput_device_name = UDP Audio Input\n"
                           f"udp_audio_bind_address = 127.0.0.1\nudp_audio_port = {udp}\n"
                           + mail_settings(mail_server, mail_server.starttls_port, "STARTTLS"))
    voice, _ = make_page(station.folder, halvora_binary)
    station.start()
    station.wait_for_log("Updated ToneConfigDict with 1 tone sets")
    send_page_over_udp(halvora_binary, udp, voice)
    station.wait_for_log("RECORDING COMPLETE for Alert(1 groups: Station 1 All Call) at", timeout=60)
    [m] = mail_server.wait_for(1)
    assert m.rcpt_tos == ["good@example.org"]
    assert m["To"] == "good@example.org"
    # One ERROR on one line, the address's line break shown as \n.
    refused = ('Refused e-mail address "a@x>\\nRCPT TO:<stolen@example.org" of tone set "Station 1 All Call": '
               'holds a control character')
    lines = [line for line in station.log().splitlines() if refused in line]
    assert len(lines) == 1 and " - ERROR - " in lines[0], lines


def start_station(station, server, port, security, authentication=1, extra="", password=PASSWORD,
                  trusted=True, gui=None):
    if trusted:
        trust_test_ca(station, server)
    web = free_port()
    if gui:
        shutil.copytree(gui, station.folder / "gui")
    station.write_settings(MINIMAL_SETTINGS + f"gui_remote_access_port = {web}\nemail_priority = 1\n"
                           + mail_settings(server, port, security, authentication, extra, password))
    (station.folder / "audio").mkdir()
    (station.folder / "audio" / RECORDING).write_bytes(b"ID3 not really audio" * 50)
    (station.folder / "secret.txt").write_text("not for mail")
    station.start()
    return wait_for_gui(station, web)


def post_mail(web, timeout=10, **fields):
    status, body = request(web, "POST", "/api/mail", json.dumps(fields), timeout=timeout)
    assert status == 200, body
    return json.loads(body)


@pytest.mark.parametrize("security,authentication", [("none", 0), ("STARTTLS", 1), ("SSL", 1)])
def test_the_mail_route_sends_over_each_transport_with_bcc(station, mail_server, security, authentication):
    port = mail_server.tls_port if security == "SSL" else mail_server.starttls_port
    web = start_station(station, mail_server, port, security, authentication,
                        f"bcc = 1\ncopy_from_email = 1\nemail_from = {USER}\n")
    # Only a plain name of a file in the audio folder is attached.
    for bad in ("../secret.txt", "/etc/passwd", "missing.mp3"):
        answer = post_mail(web, to="a@example.org", subject="x", body="y", attach=bad)
        assert answer["status"] == "error", bad
    answer = post_mail(web, to="a@example.org, b@example.org,", subject="Test page", body="Hello crew",
                       attach="Station_5_2025_03_09_14_07_03.mp3")
    assert answer == {"status": "success",
                      "message": "MP3 Emails sent succesfully to:\na@example.org, b@example.org"}
    [m] = mail_server.wait_for(1)
    assert m.rcpt_tos == ["a@example.org", "b@example.org", USER]
    assert m["To"] == USER  # the recipients are not shown
    check_headers(m, "Test page")
    assert m.text().strip() == "Hello crew"
    assert m.attachments() == [("Station_5_2025_03_09_14_07_03.mp3", "audio/mpeg", b"ID3 not really audio" * 50)]
    assert mail_server.logins == ([] if authentication == 0 else [(mail_server.logins[0][0], True)])
    no_password_in(station)


def test_a_refused_recipient_does_not_stop_the_others(station, mail_server):
    web = start_station(station, mail_server, mail_server.starttls_port, "STARTTLS")
    answer = post_mail(web, to=f"{REFUSED}, a@example.org", subject="Partly", body="delivered")
    assert answer["status"] == "success", answer
    [m] = mail_server.wait_for(1)
    assert m.rcpt_tos == ["a@example.org"]
    assert f"Recipient refused by the mail server: {REFUSED}" in station.log()
    assert "trying again" not in station.log()


def test_an_address_carrying_smtp_commands_is_refused_and_nothing_is_sent(station, mail_server):
    web = start_station(station, mail_server, mail_server.starttls_port, "STARTTLS")
    hostile = ("a@x>\r\nDATA\r\nSubject: forged\r\n\r\nforged\r\n.\r\nMAIL FROM:<chief@example.org>\r\n"
               "RCPT TO:<b@x")
    for to, fault in ((hostile, "holds a control character"),
                      ("crew@example.org, Chief <chief@example.org>", "holds an angle bracket"),
                      ("crew@example.org, chief@example.org;duty@example.org",
                       "holds more than one address (separate addresses with commas)")):
        status, body = request(web, "POST", "/api/mail", json.dumps({"to": to, "subject": "x", "body": "y"}))
        address = to if to == hostile else to.split(", ")[1]
        assert status == 400, body
        assert json.loads(body) == {"status": "error",
                                    "message": f"Not an e-mail address: {json.dumps(address)} {fault}"}
    # Refused before any connection: no login, no message.
    assert mail_server.logins == [] and mail_server.messages() == []


def test_a_refused_connection_is_retried_on_the_next_attempt(station, mail_server):
    port = mail_server.refusing_first_connection()
    web = start_station(station, mail_server, port, "STARTTLS", extra="email_send_sequential = all\n")
    answer = post_mail(web, to="a@example.org,b@example.org", subject="Retry", body="again")
    assert answer["status"] == "success", answer
    messages = mail_server.wait_for(2)
    assert [m.rcpt_tos for m in messages] == [["a@example.org"], ["b@example.org"]]
    log = station.log()
    assert log.count("on attempt 1 trying again in five seconds for Retry") == 1
    assert "on attempt 2" not in log



def test_without_a_mail_server_the_route_says_so_at_once_and_where_to_set_it(station):
    web = free_port()
    station.write_settings(MINIMAL_SETTINGS + f"gui_remote_access_port = {web}\n")
    station.start()
    wait_for_gui(station, web)
    # No attempts and no waits between them: the answer comes within the request's 5 s.
    answer = post_mail(web, timeout=5, to="a@example.org", subject="Test", body="x")
    assert answer == {"status": "error", "message": "No mail server is set: enter the mail server (SMTP host) "
                                                    "under E-mail on the Settings page"}
    log = station.log()
    assert log.count("Email not sent: No mail server is set") == 1 and "on attempt" not in log


@pytest.mark.parametrize("fault", ["wrong password", "untrusted certificate"])
def test_a_fault_on_every_attempt_gives_up_after_three(station, mail_server, fault):
    # Without the test CA the server's certificate is not trusted: no login is ever tried.
    web = start_station(station, mail_server, mail_server.starttls_port, "STARTTLS",
                        password="wrong horse" if fault == "wrong password" else PASSWORD,
                        trusted=fault != "untrusted certificate")
    # Three attempts with five seconds between them.
    answer = post_mail(web, timeout=40, to="a@example.org", subject="Wrong", body="password")
    assert answer == {"status": "error", "message": "max retries exceeded, failed to send email"}
    assert mail_server.messages() == []
    expected_logins = [False, False, False] if fault == "wrong password" else []
    assert [ok for _, ok in mail_server.logins] == expected_logins
    log = station.log()
    assert log.count("on attempt 3 trying again in five seconds for Wrong") == 1
    assert "wrong horse" not in log and PASSWORD not in log


def test_the_message_page_sends_an_email_with_a_recording(station, halvora_binary, mail_server, artefacts):
    web = start_station(station, mail_server, mail_server.starttls_port, "STARTTLS",
                        gui=halvora_binary.parent / "gui")
    r = scenario("browser_message.js", web, artefacts, RECORDING)
    assert r["errors"] == []
    # The diagnostics upload is offered only where a support service is configured.
    assert set(r["failed"]) <= {"404 /api/support_upload_status"}, r["failed"]
    assert r["refusedInvalid"] is True
    assert r["result"].startswith("Sent."), r["result"]
    assert r["sendEnabled"] is True
    [m] = mail_server.wait_for(1)  # the bad address sent nothing
    assert m.rcpt_tos == ["chief@example.org", "crew@example.org"]
    check_headers(m, "Radio check")
    assert m.text().strip() == "Monthly test of the station."
    [(name, kind, data)] = m.attachments()
    assert (name, kind) == (RECORDING, "audio/mpeg")
    assert data == (station.folder / "audio" / RECORDING).read_bytes()
