"""The settings page and tone-set page routes of the running program, used as an attacker would:
they reach tone files only, store what is posted literally, refuse values the station cannot
run with, and a hand-edited settings file with such values still starts."""
import base64
import json
import os

from conftest import MINIMAL_SETTINGS, free_port
from web_client import request, wait_for_gui

PASSWORD = "s3cret-pass"
SETTINGS = MINIMAL_SETTINGS + f"email_pwd = {base64.b64encode(PASSWORD.encode()).decode()}\n"


def start(station, extra="", name="config.cfg"):
    port = free_port()
    station.write_settings(SETTINGS + f"gui_remote_access_port = {port}\n" + extra, name=name)
    station.start(*(["-c", name] if name != "config.cfg" else []))
    return wait_for_gui(station, port)


def post(port, path, body):
    status, answer = request(port, "POST", path, body=json.dumps(body))
    return status, json.loads(answer)


def post_tones(port, sets, filename="tones.cfg"):
    status, answer = post(port, "/api/tones_json", {"data": json.dumps(sets), "filename": filename})
    assert status == 200
    return answer


def settings_section(port):
    status, body = request(port, "GET", "/api/config_json")
    assert status == 200
    return json.loads(json.loads(body))["Section1"]


def test_the_tone_routes_reach_tone_files_only(station, tmp_path):
    port = start(station, name="station.cfg")
    folder = station.folder
    own = {name: (folder / name) for name in ("station.cfg", "config.cfg", "remote.cfg", "cacert.pem")}
    (folder / "config.cfg").write_text(SETTINGS)
    (folder / "remote.cfg").write_text("[remote]\n")
    (folder / "cacert.pem").write_text("-----BEGIN CERTIFICATE-----\n")
    outside = tmp_path / "outside.cfg"
    outside.write_text("[Tone1]\natone = 1\nbtone = 2\n")
    os.symlink(outside, folder / "link.cfg")
    before = {name: path.read_bytes() for name, path in own.items()}
    encoded = base64.b64encode(PASSWORD.encode())

    for name in ("station.cfg", "config.cfg", "remote.cfg", "cacert.pem", "link.cfg", "logfiles"):
        status, body = request(port, "GET", f"/api/tones_json?tonefile={name}")
        assert status == 400 and encoded not in body and b"Section1" not in body, (name, body)
        answer = post_tones(port, {"Tone1": {"atone": "1000", "btone": "1500"}}, filename=name)
        assert answer == {"status": "error", "message": "Invalid filename"}, name
    assert {name: path.read_bytes() for name, path in own.items()} == before
    assert os.path.islink(folder / "link.cfg") and outside.read_text() == "[Tone1]\natone = 1\nbtone = 2\n"

    # A tone file is still written, and the station goes on.
    assert post_tones(port, {"Tone1": {"atone": "1000", "btone": "1500"}}) == {"status": "success"}
    station.wait_for_log("Updated ToneConfigDict with 1 tone sets")
    assert (folder / "tones.cfg").read_text() == "[Tone1]\natone = 1000\nbtone = 1500\n\n"
    assert station.proc.poll() is None


def test_posted_texts_are_stored_literally_and_later_saves_still_work(station):
    port = start(station)
    section = settings_section(port)
    section.update({"instance_id": "%(email_pwd)s", "email_user": "100%"})
    for key in ("Input Devices", "Output Devices"):
        section.pop(key)
    assert post(port, "/api/config_json", {"data": json.dumps({"Section1": section})}) == \
        (200, {"status": "success"})
    # Other saves of the settings file go on working.
    status, _ = request(port, "POST", "/api/squelch_level", body=json.dumps({"value": 1200}))
    assert status == 200
    assert post(port, "/api/config_json", {"data": json.dumps({"Section1": section})})[0] == 200
    shown = settings_section(port)
    assert (shown["instance_id"], shown["email_user"]) == ("%(email_pwd)s", "100%")
    assert station.stop()[0] == 0

    # After a restart the texts read back as posted, and the password stays hidden.
    station.start()
    wait_for_gui(station, port)
    status, body = request(port, "GET", "/api/version")
    assert json.loads(body)["instance_id"] == "%(email_pwd)s"
    assert settings_section(port)["email_user"] == "100%"


def test_values_the_station_cannot_run_with_are_refused(station):
    port = start(station)
    (station.folder / "tones.cfg").write_text("[Tone1]\natone = 1000\nbtone = 1500\n")
    settings_before = (station.folder / "config.cfg").read_bytes()
    section = settings_section(port)
    for key in ("Input Devices", "Output Devices"):
        section.pop(key)
    for key, value in (("audio_sample_rate", "2147483647"), ("gui_remote_access_port", "65536"),
                       ("gui_remote_access_port", "-1"), ("audio_channel", "stereo")):
        status, answer = post(port, "/api/config_json", {"data": json.dumps({"Section1": {**section, key: value}})})
        assert status == 400 and key in answer["message"], (key, value, answer)
    assert (station.folder / "config.cfg").read_bytes() == settings_before

    tones_before = (station.folder / "tones.cfg").read_bytes()
    answer = post_tones(port, {"Tone1": {"atone": "1000", "btone": "1500"}, "Tone2": {"btone": "700"}})
    assert answer["status"] == "error" and "Tone2" in answer["message"], answer
    answer = post_tones(port, {"Tone1": {"atone": "1000", "btone": "1500", "email_body": "a\n# b"}})
    assert answer["status"] == "error" and "email_body" in answer["message"], answer
    assert (station.folder / "tones.cfg").read_bytes() == tones_before
    assert station.proc.poll() is None


def test_a_hand_edited_file_with_such_values_still_starts_and_keeps_a_plain_password(station):
    port = free_port()
    station.write_settings(MINIMAL_SETTINGS + f"gui_remote_access_port = {port}\n"
                           "audio_sample_rate = 2147483647\n"
                           "upload_ftp_password = plain!pass\n")
    station.start()
    wait_for_gui(station, port)
    log = station.log()
    assert "WARNING" in next(line for line in log.splitlines() if "Setting audio_sample_rate = '2147483647'" in line)
    assert "upload_ftp_password in the settings file is not Base64" in log
    assert "plain!pass" not in log
    assert "for 11025Hz" in log
    assert request(port, "POST", "/api/exit", body="{}")[0] == 200
    station.proc.wait(timeout=20)
    text = (station.folder / "config.cfg").read_text()
    assert f"upload_ftp_password = {base64.b64encode(b'plain!pass').decode()}\n" in text
    # The value replaced stays as written until it is mended (the next start names it again).
    assert "audio_sample_rate = 2147483647\n" in text
