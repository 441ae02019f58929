"""The diagnostic bundle sent from the running program to a stand-in support ingress (HTTPS on
loopback, test CA in the station's cacert.pem): the form's parts, the ZIP's members and their
order, the settings file without its secrets, the ingress's failures answered on the route, and
no bundle left behind in the temporary folder."""
import base64
import json
import os
import shutil
import time

import pytest

from conftest import MINIMAL_SETTINGS, free_port
from support_ingress import SupportIngress
from web_client import request, scenario, wait_for_gui

API_KEY = "account-key-0001"
MAIL_PASSWORD = "mail pa55 word"
FTP_PASSWORD = "ftp pa55 word"


@pytest.fixture
def ingress(tmp_path):
    s = SupportIngress(tmp_path / "ingress")
    yield s
    s.stop()


def start(station, ingress, tmp_path, settings="", environment=True, gui=None):
    """A station with an account key and two passwords, 15 old logs and 12 recordings; the
    ingress named by the environment, a dead address in the settings file."""
    port = free_port()
    temporary = tmp_path / "tmp"
    temporary.mkdir(exist_ok=True)
    station.write_settings(MINIMAL_SETTINGS + f"gui_remote_access_port = {port}\n"
                           f"email_pwd = {base64.b64encode(MAIL_PASSWORD.encode()).decode()}\n"
                           f"upload_ftp_password = {base64.b64encode(FTP_PASSWORD.encode()).decode()}\n"
                           "support_zendesk_ingress_url = https://127.0.0.1:9/v1/zendesk-comments\n" + settings)
    logs = station.folder / "logfiles"
    audio = station.folder / "audio"
    logs.mkdir()
    audio.mkdir()
    old = time.time() - 86400
    for n in range(15):
        (logs / f"Halvora.log.2026-11-{n + 1:02d}").write_text(f"log {n}\n")
        os.utime(logs / f"Halvora.log.2026-11-{n + 1:02d}", (old + n * 60, old + n * 60))
    (logs / "known_hosts").write_text("[files]:22 ssh-ed25519 AAAA\n")
    for n in range(12):
        (audio / f"Station_1_{n:02d}.mp3").write_bytes(bytes([n]) * 1000)
        os.utime(audio / f"Station_1_{n:02d}.mp3", (old + n * 60, old + n * 60))
    (audio / "Station_1_99.wav").write_bytes(b"RIFF")
    (station.folder / "tones.cfg").write_text("[Tone1]\ndescription = Station 1\natone = 1000\nbtone = 1500\n")
    (station.folder / "config.json").write_text('{"note": "from an earlier version"}')
    shutil.copy(ingress.ca, station.folder / "cacert.pem")
    # The certificate-bundle download at start-up goes to a dead proxy: the test CA stays.
    station.env = dict(station.env, TMPDIR=str(temporary), https_proxy="http://127.0.0.1:9",
                       HTTPS_PROXY="http://127.0.0.1:9", no_proxy="127.0.0.1,localhost", NO_PROXY="127.0.0.1,localhost")
    if environment:
        station.env["HLV_ZENDESK_COMMENT_URL"] = ingress.url
    if gui is not None:
        shutil.copytree(gui, station.folder / "gui")
    station.start()
    wait_for_gui(station, port)
    return port, temporary


def upload(port, body):
    status, answer = request(port, "POST", "/api/support_upload", body=json.dumps(body), timeout=60)
    return status, json.loads(answer)


def test_the_bundle_reaches_the_ticket_without_the_secrets(station, ingress, tmp_path):
    port, temporary = start(station, ingress, tmp_path, f"cvn_api_key = {API_KEY}\n")
    assert json.loads(request(port, "GET", "/api/support_upload_status")[1]) == {"visible": True}

    assert upload(port, {"ticket_id": "42"}) == (200, {"ok": True, "message": "Upload completed."})
    [form] = ingress.forms
    assert form.path == "/v1/zendesk-comments"  # the environment's address, not the settings file's
    assert form.text("ticket_id") == "42"
    assert form.text("comment") == "Halvora v77a \u2014 automated diagnostic bundle upload"
    assert form.text("internal") == "false"
    assert form.text("hlv_api_key") == API_KEY
    assert form.parts["file"].get_filename() == "Halvora-support.zip"
    assert form.parts["file"].get_content_type() == "application/octet-stream"

    names = form.zip.namelist()
    logs = [n for n in names if n.startswith("logfiles/")]
    # The live log and the heartbeat are the newest; then the eight newest of the fifteen old ones;
    # never known_hosts.
    assert sorted(logs[:2]) == ["logfiles/Halvora.log", "logfiles/heartbeat.log"]
    assert logs[2:] == [f"logfiles/Halvora.log.2026-11-{d:02d}" for d in range(15, 7, -1)]
    audio = [n for n in names if n.startswith("audio/")]
    assert audio == [f"audio/Station_1_{n:02d}.mp3" for n in range(11, 1, -1)]
    assert names == logs + audio + ["config.cfg", "tones.cfg", "config.json"]
    assert all(info.compress_type == 8 for info in form.zip.infolist())  # deflated
    assert form.zip.read("audio/Station_1_11.mp3") == bytes([11]) * 1000
    settings = form.zip.read("config.cfg").decode()
    for secret in (API_KEY, MAIL_PASSWORD, FTP_PASSWORD, base64.b64encode(MAIL_PASSWORD.encode()).decode(),
                   base64.b64encode(FTP_PASSWORD.encode()).decode()):
        assert secret not in settings
    assert "email_pwd = ********" in settings and "cvn_api_key = ********" in settings
    assert "gui_remote_access_port" in settings
    assert "Support bundle sent for ticket 42" in station.log()

    # The ticket number as a number, and a fraction cut toward zero.
    assert upload(port, {"ticket_id": 7.9})[0] == 200
    assert ingress.forms[-1].text("ticket_id") == "7"
    assert list(temporary.iterdir()) == []
    assert station.stop()[0] == 0


def test_links_in_the_log_and_audio_folders_are_not_followed(station, ingress, tmp_path):
    """Links named like logs and recordings, pointing at the settings file and at outputs.cfg,
    stay out of the bundle; the real files beside them go in."""
    hook_secret = "hook-secret-0001"
    (station.folder / "outputs.cfg").write_text(
        f"[Webhook board]\nurl = https://127.0.0.1:9/hook\nsecret = {hook_secret}\n")
    port, temporary = start(station, ingress, tmp_path, f"cvn_api_key = {API_KEY}\n")
    (station.folder / "logfiles" / "zz.log").symlink_to("../config.cfg")
    (station.folder / "audio" / "zz.mp3").symlink_to("../outputs.cfg")
    (station.folder / "logfiles" / "loop.log").symlink_to("loop.log")

    assert upload(port, {"ticket_id": 42}) == (200, {"ok": True, "message": "Upload completed."})
    [form] = ingress.forms
    names = form.zip.namelist()
    assert not {"logfiles/zz.log", "audio/zz.mp3", "logfiles/loop.log"} & set(names)
    assert "logfiles/Halvora.log" in names and "audio/Station_1_11.mp3" in names
    mail_secret = base64.b64encode(MAIL_PASSWORD.encode()).decode().encode()
    for name in names:
        content = form.zip.read(name)
        assert hook_secret.encode() not in content and mail_secret not in content, name
    assert list(temporary.iterdir()) == []
    assert station.stop()[0] == 0


def test_the_ingress_failures_are_answered_and_nothing_is_left_behind(station, ingress, tmp_path):
    port, temporary = start(station, ingress, tmp_path, f"cvn_api_key = {API_KEY}\n")
    long_text = "x" * 2500
    cases = [
        ((413, long_text.encode(), "text/plain", 0),
         {"ok": False, "error": "Ingress server returned HTTP 413", "detail": "x" * 2000}),
        ((500, b'{"message": "ticket closed"}', "application/json", 0),
         {"ok": False, "error": "Ingress server returned HTTP 500", "detail": {"message": "ticket closed"}}),
        ((404, b"", "text/plain", 0), {"ok": False, "error": "Ingress server returned HTTP 404", "detail": ""}),
        ((200, b"", "text/plain", 2), {"ok": True, "message": "Upload completed."}),  # slow, then fine
    ]
    for answer, expected in cases:
        ingress.answer = answer
        assert upload(port, {"ticket_id": 42}) == (200 if expected["ok"] else 502, expected)
    # The log shows an excerpt of the answer with its size.
    assert "Support upload failed: HTTP 413 " + "x" * 300 + "... (2500 bytes)\n" in station.log()

    ingress.stop()  # down
    status, answer = upload(port, {"ticket_id": 42})
    assert status == 502 and answer["ok"] is False and "onnect" in answer["error"]
    assert "Support upload request failed" in station.log()

    for body, status, error in [({"ticket_id": "abc"}, 400, "ticket_id must be an integer"),
                                ({"ticket_id": -3}, 400, "ticket_id must be positive"),
                                ({"ticket_id": "  "}, 400, "ticket_id is required")]:
        assert upload(port, body) == (status, {"ok": False, "error": error})
    code, answer = request(port, "POST", "/api/support_upload", body="not json")
    assert (code, json.loads(answer)["error"]) == (400, "ticket_id is required")
    assert list(temporary.iterdir()) == []
    assert station.stop()[0] == 0


def test_without_a_key_or_an_address_the_feature_is_not_offered(station, ingress, tmp_path):
    port, _ = start(station, ingress, tmp_path)
    assert json.loads(request(port, "GET", "/api/support_upload_status")[1]) == {"visible": False}
    assert upload(port, {"ticket_id": 42}) == (403, {"ok": False, "error": "Cvn API key is not configured; "
                                                                       "support upload is unavailable."})
    assert ingress.forms == []
    assert station.stop()[0] == 0

    # A key, but no address anywhere.
    station.write_settings(MINIMAL_SETTINGS + f"gui_remote_access_port = {port}\ncvn_api_key = {API_KEY}\n")
    del station.env["HLV_ZENDESK_COMMENT_URL"]
    station.start()
    wait_for_gui(station, port)
    assert json.loads(request(port, "GET", "/api/support_upload_status")[1]) == {"visible": False}
    status, answer = upload(port, {"ticket_id": 42})
    assert status == 503 and answer["error"].startswith("Support upload URL is not configured.")
    assert station.stop()[0] == 0


def test_an_operator_sends_diagnostics_from_the_message_page(station, ingress, tmp_path, halvora_binary, artefacts):
    port, temporary = start(station, ingress, tmp_path, f"cvn_api_key = {API_KEY}\n", gui=halvora_binary.parent / "gui")
    r = scenario("browser_support.js", port, artefacts)
    assert r["errors"] == []
    assert r["refusedFraction"] is True
    assert "Diagnostics sent." in r["result"] and "Upload completed." in r["result"]
    [form] = ingress.forms  # the refused number sent nothing
    assert form.text("ticket_id") == "42" and "config.cfg" in form.zip.namelist()
    assert list(temporary.iterdir()) == []
    assert station.stop()[0] == 0
