"""The command line and the early exits of start-up."""
from conftest import MINIMAL_SETTINGS

IMPORT_LINES = "STARTING IMPORTS\nDONE IMPORTING\n"


def test_version_prints_three_lines_and_exits_0(station):
    result = station.run("--version")
    assert result.returncode == 0
    assert result.stdout == IMPORT_LINES + "77a\n"


def test_help_describes_the_program_and_ends_with_examples(station):
    result = station.run("--help")
    assert result.returncode == 0
    body = result.stdout[len(IMPORT_LINES):]
    assert body.startswith("Halvora - Audio paging detection and distribution system")
    assert "Configuration file to use (default: config.cfg)" in body
    assert "Print version and exit" in body
    examples = body[body.index("Examples:"):].strip().splitlines()[1:]
    assert len(examples) == 3
    assert examples[0].split()[0] == "halvora" and len(examples[0].split()[0:2]) == 2
    assert " -c " in examples[1] and "--config /" in examples[2]


def test_unknown_option_prints_usage_and_exits_2(station):
    result = station.run("--frequency", "1000")
    assert result.returncode == 2
    assert "Usage:" in result.stderr or "usage:" in result.stderr
    assert "--frequency" in result.stderr


def test_missing_settings_file_exits_1_and_leaves_no_log(station):
    result = station.run("-c", "absent.cfg")
    assert result.returncode == 1
    assert result.stdout == IMPORT_LINES + (
        "Using configuration file: absent.cfg\n"
        "ERROR: Configuration file 'absent.cfg' not found!\n"
        "Please ensure the file exists or specify a different config file using -c or --config\n")
    assert not (station.folder / "logfiles").exists()


def test_a_folder_is_not_a_settings_file(station):
    (station.folder / "config.cfg").mkdir()
    assert station.run().returncode == 1


BAD_SETTINGS = {
    "duplicate key": MINIMAL_SETTINGS + "audio_threshold = 5\n",
    "no Section1": "[Other]\naudio_threshold = 1000\n",
    "text before the first section": "audio_threshold = 1\n" + MINIMAL_SETTINGS,
    "line without separator": MINIMAL_SETTINGS + "just words\n",
    "duplicate section": MINIMAL_SETTINGS + "[Section1]\n",
    "not UTF-8": MINIMAL_SETTINGS.encode() + b"email_user = \xff\xfe\n",
    "empty file": "",
}


def test_bad_settings_files_stop_start_up_and_stay_untouched(station):
    for case, text in BAD_SETTINGS.items():
        path = station.write_settings(text)
        before = path.read_bytes()
        result = station.run(timeout=90)
        assert result.returncode != 0, case
        assert "Error loading configuration file" in station.log(), case
        assert path.read_bytes() == before, case
        station.log_file.unlink()
