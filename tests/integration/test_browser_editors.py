"""The settings page and the tone-set page in Debian's Chromium (playwright-core) against the
running program: what the pages save must be in config.cfg and the tone files. Screenshots stay
in the build's test-artefacts folder."""
import base64
import configparser

from web_client import scenario, start_with_built_gui

PASSWORD = "Tr0ub4dor&3"
API_KEY = "corvane-account-key-77"
TONES = """[Tone1]
description = Engine 1
atone = 1000
btone = 1500
mp3_email_send = yes

[Tone2]
description = Ladder 2
atone = 600
btone = 900

[Longtone1]
description = Siren
longtone = 800
"""


def read_ini(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(path, encoding="utf-8")
    return parser


def test_settings_and_tone_sets_are_saved_from_the_pages(station, halvora_binary, artefacts):
    stored_password = base64.b64encode(PASSWORD.encode()).decode()
    (station.folder / "tones.cfg").write_text(TONES)
    port = start_with_built_gui(
        station, halvora_binary,
        f"email_pwd = {stored_password}\ncvn_api_key = {API_KEY}\nlog_level = INFO\n"
        "my_own_key = kept as written\n")

    result = scenario("browser_editors.js", port, artefacts, PASSWORD, API_KEY)
    assert result["errors"] == []

    # Settings: the password never reached the page, a bad number was refused in the page, and
    # the edited values are in the file and in use.
    settings = result["settings"]
    # Nor did the service account key; both are kept when the page saves.
    assert settings["passwordShown"] == settings["keyShown"] == "********"
    assert not settings["passwordInPage"] and not settings["secretsInPageAfterSave"]
    assert settings["portError"] and not settings["postedWithBadPort"]
    assert settings["sendersError"] == ("Enter IPv4 addresses, each with an optional :port, "
                                        "separated by commas.")
    assert settings["answer"] == {"status": "success"}
    assert settings["version"]["instance_id"] == "Engine House 7"
    section = read_ini(station.folder / "config.cfg")["Section1"]
    assert section["tone_offset"] == "0.015"
    assert section["instance_id"] == "Engine House 7"
    assert section["log_level"] == "DEBUG"
    assert section["email_port"] == "2525"
    assert section["email_pwd"] == stored_password
    assert section["cvn_api_key"] == API_KEY
    assert section["my_own_key"] == "kept as written"
    assert section["auto_threshold_enabled"] == "True"
    assert section["udp_audio_allowed_senders"] == "192.168.1.20, 192.168.1.21:5004"

    # Tone sets: the new set was moved to the top and Ladder 2 deleted; the other sets and their
    # unknown fields are kept; the station re-read the file.
    tones = result["tones"]
    assert tones["missingB"] == "Required."
    assert tones["answer"] == {"status": "success"}
    saved = read_ini(station.folder / "tones.cfg")
    assert saved.sections() == ["Tone1", "Tone2", "Longtone1"]
    assert dict(saved["Tone1"]) == {"description": "Rescue 9", "atone": "1234.5", "btone": "1700",
                                   "text_emails": "crew@example.org, chief@example.org"}
    assert dict(saved["Tone2"]) == {"description": "Engine 1", "atone": "1000", "btone": "1500",
                                   "mp3_email_send": "yes"}
    assert saved["Longtone1"]["longtone"] == "800"
    assert "Reloading tones configuration" in station.log()

    # Saved with a key under another name: encrypted on disk, readable again with the key only.
    cipher = (station.folder / "secret.cfg").read_bytes()
    assert tones["shortKeyError"] and tones["encryptedAnswer"] == {"status": "success"}
    assert len(cipher) % 8 == 0 and b"Rescue" not in cipher
    assert tones["reopened"] == ["Tone1 Rescue 9", "Tone2 Engine 1", "Longtone1 Siren"]
    assert tones["wrongKeyItems"] == 0 and "key may be wrong" in tones["wrongKeyNotice"]

    for page in ("editConfig", "editTones"):
        for width in ("desktop", "phone"):
            assert (artefacts / f"{page}-{width}.png").stat().st_size > 10000
