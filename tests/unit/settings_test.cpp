/*
 * Checks how the station's INI settings file is turned into a Settings value, written back, and
 * kept in step with the settings the whole process shares. Most tests put text into config.cfg in
 * a temporary directory, read it, and compare the fields, the written text, the log lines or the
 * recorded problems. Tests of startup, write_config and save_settings work on the process-wide
 * settings and file path, so those have to be saved before the test and restored after it. A
 * LogCapture has to exist before the call whose lines it is to collect.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ini.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "core/station_faults.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;

// The keys that are reported when they are missing; with them present, a case sees only the
// problem it causes itself. The text ends in a newline so that further lines can be appended
// directly.
constexpr const char* REQUIRED = "tone_offset = 0\nmp3_bitrate = 64k\naudio_threshold = 500\n";

class SettingsFile : public ::testing::Test {
 protected:
  // Only the path is set here. No file exists until put() or write_file() makes one, so each test
  // decides what the first read finds.
  void SetUp() override { path_ = dir_.file("config.cfg"); }

  void put(const std::string& text) const { write_file(path_, text); }
  std::string contents() const { return read_file(path_); }
  // Reads a settings file whose Section1 holds the required keys and then `lines`.
  Settings read_with(const std::string& lines) const {
    // `lines` may open a section of its own, as the [DEFAULT] case does. It must not repeat a key
    // of REQUIRED, because a duplicate key stops the whole read.
    put(std::string("[Section1]\n") + REQUIRED + lines);
    return read_settings_file(path_);
  }

  TempDir dir_{"settings"};
  std::string path_;
};

// The newline put in front lets the first line match as well. Both ends are bound, so
// "audio_threshold = 2" does not match "audio_threshold = 20", and a last line without a newline
// does not count. `line` may itself span two lines.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Keys already in the file keep their place; those it lacks follow in the writer's own order.
TEST_F(SettingsFile, RequiredKeysAloneGiveDefaultsAndTheFirstWriteAppendsTheRestInTableOrder) {
  const Settings s = read_with("");
  EXPECT_EQ(s.email_security, "STARTTLS");
  EXPECT_EQ(s.input_device_index, 0);
  // integral_form decides how a number is written: the default update_interval comes out as "14",
  // while tone_offset, read from "0", comes out as "0.0".
  EXPECT_TRUE(s.update_interval.integral_form);
  EXPECT_FALSE(s.tone_offset.integral_form);

  write_settings_file(path_, s);
  // The whole text is compared, so a change to a default, the order of keys, the spacing or the
  // closing blank line shows here. An empty instance_id is written as "none", which reads back as
  // empty.
  EXPECT_EQ(contents(),
            "[Section1]\n"
            "tone_offset = 0.0\n"
            "mp3_bitrate = 64k\n"
            "audio_threshold = 500\n"
            "input_device_index = 0\n"
            "output_device_index = 0\n"
            "input_device_name = \n"
            "output_device_name = \n"
            "cvn_api_key = \n"
            "email_user = \n"
            "email_from = \n"
            "email_pwd = \n"
            "email_server = \n"
            "email_port = 587\n"
            "email_security = STARTTLS\n"
            "email_authentication = 1\n"
            "email_priority = 3\n"
            "mp3_loudnorm_enabled = 1\n"
            "mp3_loudnorm_i = -16.0\n"
            "mp3_loudnorm_tp = -1.5\n"
            "mp3_loudnorm_lra = 11.0\n"
            "bcc = 0\n"
            "copy_from_email = 0\n"
            "update_interval = 14\n"
            "audio_channel = mono\n"
            "allow_remote_access = 0\n"
            "gui_remote_access_port = 8080\n"
            "email_send_sequential = none\n"
            "upload_ftp_server = \n"
            "upload_ftp_port = 21\n"
            "upload_ftp_username = \n"
            "upload_ftp_password = \n"
            "upload_ftp_remote_path = \n"
            "upload_file_prefix = \n"
            "max_vox_extend_seconds = 60\n"
            "audio_sample_rate = 11025\n"
            "log_level = INFO\n"
            "keep_wav = 0\n"
            "auto_threshold_enabled = False\n"
            "auto_threshold_offset = 10.0\n"
            "filter_alpha_fast = 0.9\n"
            "filter_alpha_slow = 0.0033\n"
            "udp_audio_enabled = 0\n"
            "udp_audio_port = 4001\n"
            "udp_audio_bind_address = 0.0.0.0\n"
            "udp_audio_buffer_duration = 30.0\n"
            "rtp_console_port = 0\n"
            "rtp_radio_port = 0\n"
            "rtp_multicast_group = \n"
            "udp_audio_allowed_senders = \n"
            "unknown_tone_detection_enabled = 1\n"
            "unknown_tone_tolerance = 0.02\n"
            "unknown_atone_minlength = 0.8\n"
            "unknown_btone_minlength = 1.5\n"
            "unknown_longtone_minlength = 6.0\n"
            "create_cvn_pager_group_on_unknown_tone = 0\n"
            "tone_format = EIA\n"
            "tone_strength_threshold = 15.0\n"
            "five_tone_tolerance = 0.02\n"
            "instance_id = none\n"
            "\n");
}

// Some settings are derived when their key is absent. email_security follows email_port (465 gives
// SSL, 25 gives none, others such as 80 give STARTTLS) unless it is written out, and email_from
// takes over email_user. "587.0" is not accepted as a port, but the default it falls back to is
// 587 as well.
TEST_F(SettingsFile, ReadingNormalisesAndFallsBackToDefaults) {
  struct Case {
    const char* lines;
    // Turns the field under test into text, so that one table can hold settings of different
    // types.
    std::string (*field)(const Settings&);
    const char* expected;
  };
  // The unary plus converts each lambda, which captures nothing, to the plain function pointer
  // that Case stores.
  const auto security = +[](const Settings& s) { return s.email_security; };
  const auto port = +[](const Settings& s) { return std::to_string(s.email_port); };
  const auto from = +[](const Settings& s) { return s.email_from; };
  const auto user = +[](const Settings& s) { return s.email_user; };
  const auto server = +[](const Settings& s) { return s.email_server; };
  const auto instance = +[](const Settings& s) { return s.instance_id; };
  const auto sequential = +[](const Settings& s) { return s.email_send_sequential; };
  // Passwords are kept in the file as Base64 and decoded on reading. Text that does not decode to
  // UTF-8 is taken as the password itself, and a value folded over two lines is joined before it
  // is decoded.
  const auto password = +[](const Settings& s) { return s.email_pwd; };
  const auto ftp_password = +[](const Settings& s) { return s.upload_ftp_password; };
  const auto auto_threshold = +[](const Settings& s) {
    return std::string(s.auto_threshold_enabled ? "true" : "false");
  };
  const auto gui_port = +[](const Settings& s) { return std::to_string(s.gui_remote_access_port); };
  // "absent" keeps an empty optional apart from index 0. The text "None" must read as 0 here, not
  // as an absent index.
  const auto input_index = +[](const Settings& s) {
    return s.input_device_index ? std::to_string(*s.input_device_index) : std::string("absent");
  };
  const auto priority = +[](const Settings& s) { return s.email_priority; };
  const Case cases[] = {
      {"email_port = 465\n", security, "SSL"},
      {"email_port = 80\n", security, "STARTTLS"},
      {"email_port = 25\n", security, "none"},
      {"email_port = 465\nemail_security = STARTTLS\n", security, "STARTTLS"},
      {"email_port = 587.0\n", port, "587"},
      {"email_port = 587.0\n", security, "STARTTLS"},
      {"email_user = bob@example.org\n", from, "bob@example.org"},
      {"email_user = bob@example.org\nemail_from = alerts@example.org\n", from,
       "alerts@example.org"},
      {"email_user = 50%% off\n", user, "50% off"},
      {"email_user = 5% off\n", user, ""},  // unreadable: the default
      {"email_server = smtp.example.org ; backup\n", server, "smtp.example.org ; backup"},
      {"instance_id = none\n", instance, ""},
      {"instance_id = None\n", instance, "None"},
      {"email_send_sequential = verizon\n", sequential, "Verizon"},
      {"email_send_sequential = VERIZON\n", sequential, "Verizon"},
      {"email_send_sequential = all\n", sequential, "all"},
      {"email_pwd = c2VjcmV0\n", password, "secret"},
      // Written by hand as the plain password: taken as written.
      {"email_pwd = abc\n", password, "abc"},
      {"email_pwd = //4A\n", password, "//4A"},  // Base64, but not of UTF-8 text
      {"upload_ftp_password = hunter2!\n", ftp_password, "hunter2!"},
      {"upload_ftp_password = cMOk\n  c3M=\n", ftp_password, "p\xC3\xA4ss"},
      {"auto_threshold_enabled = yes\n", auto_threshold, "true"},
      {"auto_threshold_enabled = maybe\n", auto_threshold, "false"},
      {"gui_remote_access_port = 99999999999\n", gui_port, "8080"},
      {"input_device_index = None\n", input_index, "0"},
      {"input_device_index = 7\n", input_index, "7"},
      {"[DEFAULT]\nemail_priority = 1\n", priority, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    // Each case writes the file anew, so none sees the lines of the one before.
    EXPECT_EQ(c.field(read_with(c.lines)), c.expected);
  }
}

// Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4, where rounding half up would give
// 3 and 4. Small and negative values pass as they are (0.4 gives 0, -1.5 gives -2), so a caller
// cannot count on a lower limit from the reader.
TEST_F(SettingsFile, AudioThresholdRoundsHalfToEvenAndIsNotRaisedHere) {
  const std::pair<const char*, int> cases[] = {
      {"2.5", 2}, {"3.5", 4}, {"0.4", 0}, {"-1.5", -2}, {"7", 7}, {"1e3", 1000},
  };
  for (const auto& [text, expected] : cases) {
    // REQUIRED cannot be used here, since it holds an audio_threshold already and a second one
    // would stop the read. The text also ends without a newline, so a last line left open has to
    // be read too.
    put(std::string("[Section1]\ntone_offset = 0\nmp3_bitrate = 64k\naudio_threshold = ") + text);
    EXPECT_EQ(read_settings_file(path_).audio_threshold, expected) << text;
  }
}

TEST_F(SettingsFile, KeyNamesIgnoreLetterCase) {
  put("[Section1]\nTone_Offset = 0.25\nMP3_BITRATE = 32k\nAudio_Threshold = 9\n");
  const Settings s = read_settings_file(path_);
  EXPECT_EQ(s.tone_offset, 0.25);
  EXPECT_EQ(s.mp3_bitrate, "32k");
  write_settings_file(path_, s);
  // rfind with position 0 tests only the start of the text: the keys are found under any letter
  // case but written in lower case, in the place they had.
  EXPECT_EQ(contents().rfind("[Section1]\ntone_offset = 0.25\nmp3_bitrate = 32k\n", 0), 0u);
}

// Faults of structure throw, unlike a bad value, which only falls back to its default. The texts
// are, in order: a key given twice in different letter case, no Section1, a key before the first
// section header, a line without a separator, and an empty file.
TEST_F(SettingsFile, AFileThatCannotBeParsedStopsTheRead) {
  const char* files[] = {
      "[Section1]\ntone_offset = 0\nmp3_bitrate = 64k\naudio_threshold = 500\n"
      "email_port = 25\nEmail_Port = 26\n",
      "[Section2]\ntone_offset = 0\nmp3_bitrate = 64k\naudio_threshold = 500\n",
      "tone_offset = 0\n[Section1]\nmp3_bitrate = 64k\naudio_threshold = 500\n",
      "[Section1]\ntone_offset = 0\nmp3_bitrate = 64k\naudio_threshold = 500\nno separator\n",
      "",
  };
  for (const char* text : files) {
    put(text);
    EXPECT_THROW(read_settings_file(path_), SettingsError) << text;
  }
  // A file that does not exist gives the same exception type, so callers need to catch only one.
  EXPECT_THROW(read_settings_file(dir_.file("missing.cfg")), SettingsError);
}

// Every key alike: a value that is there but cannot be used, or a key the station cannot run
// without that is missing, gives the default, one WARNING naming the value read and the value
// used, and a problem for the banner. Nothing is half-read.
TEST_F(SettingsFile, AValueTheStationCannotUseIsReplacedByTheDefaultAndNamed) {
  struct Case {
    std::string file;  // Section1's lines
    std::string problem;  // empty: none
    std::string (*field)(const Settings&);
    std::string used;
  };
  const auto rate = +[](const Settings& s) { return std::to_string(s.audio_sample_rate); };
  const auto udp = +[](const Settings& s) { return std::to_string(s.udp_audio_port); };
  const auto threshold = +[](const Settings& s) { return std::to_string(s.audio_threshold); };
  const auto offset = +[](const Settings& s) { return std::to_string(s.tone_offset.value); };
  const auto bitrate = +[](const Settings& s) { return s.mp3_bitrate; };
  const auto port = +[](const Settings& s) { return std::to_string(s.email_port); };
  const auto automatic = +[](const Settings& s) { return std::string(s.auto_threshold_enabled ? "on" : "off"); };
  const auto interval = +[](const Settings& s) { return std::to_string(s.update_interval.value); };
  const auto format = +[](const Settings& s) { return s.tone_format; };
  const auto user = +[](const Settings& s) { return s.email_user; };
  // An absent index would show as -1 and so could not pass for the expected 0.
  const auto index = +[](const Settings& s) { return std::to_string(s.input_device_index.value_or(-1)); };
  // Only cases that leave the required keys alone start from this. Those that damage or drop one
  // write out the section themselves, as a repeated key would throw before any value is looked at.
  const std::string req = REQUIRED;
  const Case cases[] = {
      {req + "audio_sample_rate = 8000Hz\n",
       "audio_sample_rate '8000Hz' is not a whole number; using the default 11025", rate, "11025"},
      {req + "audio_sample_rate = 11O25\n",
       "audio_sample_rate '11O25' is not a whole number; using the default 11025", rate, "11025"},
      {req + "audio_sample_rate = 4000\n",
       "audio_sample_rate '4000' must be 8000..48000; using the default 11025", rate, "11025"},
      {req + "udp_audio_port = 4OO1\n",
       "udp_audio_port '4OO1' is not a whole number; using the default 4001", udp, "4001"},
      {"tone_offset = 0\nmp3_bitrate = 64k\naudio_threshold = 1,500\n",
       "audio_threshold '1,500' is not a number; using the default 1000", threshold, "1000"},
      {"tone_offset = 0\nmp3_bitrate = 64k\naudio_threshold = nan\n",
       "audio_threshold 'nan' is not a number; using the default 1000", threshold, "1000"},
      {"tone_offset = 0\nmp3_bitrate = 64k\naudio_threshold = 1e300\n",
       "audio_threshold '1e300' is out of range; using the default 1000", threshold, "1000"},
      {"tone_offset = 0\nmp3_bitrate = 64k\naudio_threshold = 5%\n",
       "audio_threshold '5%' cannot be read (write a % sign as %%); using the default 1000",
       threshold, "1000"},
      {"tone_offset = 0\nmp3_bitrate = 64k\n", "audio_threshold is missing; using the default 1000",
       threshold, "1000"},
      {"mp3_bitrate = 64k\naudio_threshold = 500\n", "tone_offset is missing; using the default 0.0",
       offset, std::to_string(0.0)},
      {"tone_offset = zero\nmp3_bitrate = 64k\naudio_threshold = 500\n",
       "tone_offset 'zero' is not a number; using the default 0.0", offset, std::to_string(0.0)},
      {"tone_offset = 0\nmp3_bitrate =\naudio_threshold = 500\n",
       "mp3_bitrate is empty; using the default 32k", bitrate, "32k"},
      {"tone_offset = 0\naudio_threshold = 500\n", "mp3_bitrate is missing; using the default 32k",
       bitrate, "32k"},
      {req + "email_port = 587.0\n", "email_port '587.0' is not a whole number; using the default 587",
       port, "587"},
      {req + "auto_threshold_enabled = maybe\n",
       "auto_threshold_enabled 'maybe' is not a truth value (1, yes, true, on, 0, no, false, off); "
       "using the default False",
       automatic, "off"},
      {req + "update_interval = 14 min\n", "update_interval '14 min' is not a number; using the default 14",
       interval, std::to_string(14.0)},
      {req + "tone_format = zvei1\n", "tone_format 'zvei1' is not a five-tone code system; using the default EIA",
       format, "EIA"},
      {req + "email_user = 5% off\n",
       "email_user '5% off' cannot be read (write a % sign as %%); using the default ''", user, ""},
      // Not problems: the writer's "None" for no device, an empty number, a missing key.
      {req + "input_device_index = None\n", "", index, "0"},
      {req + "udp_audio_port =\n", "", udp, "4001"},
      {req, "", rate, "11025"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    put("[Section1]\n" + c.file);
    // Made anew for each case, so that the count of warnings covers this one read.
    LogCapture log;
    std::vector<SettingProblem> problems;
    const Settings s = read_settings_file(path_, &problems);
    EXPECT_EQ(c.field(s), c.used);
    int warnings = 0;
    // The comparison adds 1 for a warning and 0 otherwise; info lines, such as those about
    // tone_format, are left out of the count.
    for (const auto& [level, message] : log.entries()) warnings += level == spdlog::level::warn;
    if (c.problem.empty()) {
      EXPECT_TRUE(problems.empty());
      EXPECT_EQ(warnings, 0);
      continue;
    }
    // Stops the test on any other count, because problems[0] is read next.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].text(), c.problem);
    EXPECT_EQ(warnings, 1);
  }
  // The warning names the value read and the value used.
  put("[Section1]\n" + req + "audio_sample_rate = 8000Hz\n");
  LogCapture log;
  // The list of problems is optional. Without it the warnings are still logged, in a wording of
  // their own that mentions the settings file.
  read_settings_file(path_);
  std::vector<std::string> warnings;
  for (const auto& [level, message] : log.entries())
    if (level == spdlog::level::warn) warnings.push_back(message);
  EXPECT_EQ(warnings, (std::vector<std::string>{"Setting audio_sample_rate = '8000Hz' in the settings "
                                                "file is not a whole number; using the default 11025"}));
}

// Names are matched with their letter case, so "ZVEI1" is taken and "zvei1" falls back to EIA. A
// missing key is no fault and gives only an info line, while an unknown name gives a warning after
// the line that quotes it.
TEST_F(SettingsFile, ToneFormatMustNameACodeSystem) {
  using L = LogCapture::Entry;
  const auto info = spdlog::level::info;
  struct Case {
    const char* lines;
    const char* in_use;
    std::vector<L> log;
  };
  const Case cases[] = {
      {"tone_format = ZVEI1\n",
       "ZVEI1",
       {L{info, "Loading tone_format from config: 'ZVEI1'"},
        L{info, "Loaded five-tone format: ZVEI1"}}},
      {"tone_format = zvei1\n",
       "EIA",
       {L{info, "Loading tone_format from config: 'zvei1'"},
        L{spdlog::level::warn, "Invalid tone_format in config: 'zvei1' - using default EIA"}}},
      {"",
       "EIA",
       {L{info,
          "No tone_format in config, using default EIA: "
          "No option 'tone_format' in section: 'Section1'"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    LogCapture capture;
    EXPECT_EQ(read_with(c.lines).tone_format, c.in_use);
    // The complete log is compared, so the read may log nothing about the other settings, all of
    // which have usable values or defaults here.
    EXPECT_EQ(capture.entries(), c.log);
  }

  LogCapture capture;
  // A lone % makes the value unreadable rather than invalid, so the log has the wording for a
  // missing key, followed by the parser's message. Only the start of that line is compared.
  EXPECT_EQ(read_with("tone_format = 5%\n").tone_format, "EIA");
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].second.rfind("No tone_format in config, using default EIA: Bad", 0),
            0u)
      << capture.entries()[0].second;
}

// A write starts from the file on disk: known keys get their normal form in place, while unknown
// keys and other sections are carried over. Comments are lost, since the parsed document does not
// keep them.
TEST_F(SettingsFile, ReadThenWriteNormalisesKeepsUnknownKeysAndDropsComments) {
  put("# hand-written comment\n"
      "[Section1]\n"
      "Tone_Offset = 0.5\n"
      "mp3_bitrate = 64k\n"
      "audio_threshold = 2.5\n"
      "; another comment\n"
      "update_interval = 14\n"
      "email_send_sequential = verizon\n"
      "instance_id = none\n"
      "auto_threshold_enabled = yes\n"
      "tone_format = zvei1\n"
      "email_pwd = abc\n"
      "email_server = smtp.example.org ; backup\n"
      "station_colour = red\n"
      "\n"
      "[Other]\n"
      "key = value\n");
  LogCapture capture;
  // The read is finished before the write opens the same file, because it is an argument of the
  // call. The refused "zvei1" is overwritten with EIA here; a refused value stays in the file only
  // when load_settings_at_startup has held it.
  write_settings_file(path_, read_settings_file(path_));
  const std::string text = contents();

  EXPECT_EQ(text.find('#'), std::string::npos);
  EXPECT_EQ(text.find("another comment"), std::string::npos);
  // update_interval turns from "14" to "14.0" because a number read from the file loses the
  // whole-number form that the default has. max_vox_extend_seconds was not in the file and keeps
  // its "60".
  for (const char* line :
       {"tone_offset = 0.5", "audio_threshold = 2", "update_interval = 14.0",
        "max_vox_extend_seconds = 60", "email_send_sequential = Verizon", "instance_id = none",
        "auto_threshold_enabled = True", "tone_format = EIA", "email_pwd = YWJj",
        "email_server = smtp.example.org ; backup", "station_colour = red"})
    EXPECT_TRUE(has_line(text, line)) << line;
  EXPECT_NE(text.find("\n\n[Other]\nkey = value\n\n"), std::string::npos);

  const auto doc = IniDocument::parse(text);
  const auto keys = doc.keys("Section1");
  // 59 known keys and the unknown station_colour make 60. The check is fatal because the next one
  // takes the first twelve.
  ASSERT_EQ(keys.size(), 60u);
  // The eleven keys of the file come first in their old order, station_colour among them;
  // input_device_index is the first of the appended ones.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 12),
            (std::vector<std::string>{"tone_offset", "mp3_bitrate", "audio_threshold",
                                      "update_interval", "email_send_sequential", "instance_id",
                                      "auto_threshold_enabled", "tone_format", "email_pwd",
                                      "email_server", "station_colour", "input_device_index"}));

  // Reading logs lines of its own into the same capture, so the writer's are picked out by their
  // first word.
  std::vector<std::string> saving;
  for (const auto& [level, message] : capture.entries())
    if (message.rfind("Saving", 0) == 0) saving.push_back(message);
  EXPECT_EQ(saving, (std::vector<std::string>{
                        "Saving tone_format to config: 'EIA'",
                        "Saving tone_strength_threshold to config: '15.0'",
                        "Saving five_tone_tolerance to config: '0.02'",
                    }));
}

// Each case changes one field of an otherwise default Settings and looks for its line in the file.
// The forms are part of the file format: an absent device index is "None", truth values of
// auto_threshold_enabled are "True" and "False", and passwords are Base64.
TEST_F(SettingsFile, WrittenValueForms) {
  struct Case {
    void (*change)(Settings&);
    const char* line;
  };
  // Assigning a plain double drops the whole-number form, so an update_interval of 14.0 is written
  // "14.0" although the default is written "14". A newline inside a value becomes a continuation
  // line with a tab; without the indent the second part would stand as a line of its own.
  const Case cases[] = {
      {[](Settings& s) { s.input_device_index.reset(); }, "input_device_index = None"},
      {[](Settings& s) { s.output_device_index.reset(); }, "output_device_index = None"},
      {[](Settings& s) { s.input_device_name = "pulse - default"; },
       "input_device_name = pulse - default"},
      {[](Settings& s) { s.email_pwd = "p\xC3\xA4ss"; }, "email_pwd = cMOkc3M="},
      {[](Settings& s) { s.upload_ftp_password = "s3cr3t"; }, "upload_ftp_password = czNjcjN0"},
      {[](Settings& s) { s.update_interval = 14.0; }, "update_interval = 14.0"},
      {[](Settings& s) { s.tone_offset = 1e-5; }, "tone_offset = 1e-05"},
      {[](Settings& s) { s.audio_threshold = 0; }, "audio_threshold = 0"},
      {[](Settings& s) { s.auto_threshold_enabled = true; }, "auto_threshold_enabled = True"},
      {[](Settings& s) { s.instance_id = "Station 12"; }, "instance_id = Station 12"},
      // Stored literally: "%" is doubled, so it reads back as itself.
      {[](Settings& s) { s.email_user = "50% off"; }, "email_user = 50%% off"},
      {[](Settings& s) { s.instance_id = "%(email_pwd)s"; }, "instance_id = %%(email_pwd)s"},
      {[](Settings& s) { s.input_device_name = "100%"; }, "input_device_name = 100%%"},
      {[](Settings& s) { s.email_from = "first\nsecond"; }, "email_from = first\n\tsecond"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Settings s = read_with("");
    c.change(s);
    write_settings_file(path_, s);
    EXPECT_TRUE(has_line(contents(), c.line)) << contents();
  }
}

// The writer needs a readable file with a Section1 to update. Settings that are valid in
// themselves are therefore refused when the file on disk is not usable, and the file must come out
// of the attempt unchanged.
TEST_F(SettingsFile, FailedWriteLeavesTheFileAsItWas) {
  const std::string original = std::string("# keep me\n[Section1]\n") + REQUIRED;
  put(original);
  // Read while the file is still good, so that each failure below comes from the file and not from
  // the settings.
  Settings s = read_settings_file(path_);
  const std::string without_section = "[Other]\nkey = value\n";
  put(without_section);
  EXPECT_THROW(write_settings_file(path_, s), SettingsError);
  EXPECT_EQ(contents(), without_section);

  const std::string broken = "[Section1]\nbroken\n";
  put(broken);
  EXPECT_THROW(write_settings_file(path_, s), SettingsError);
  EXPECT_EQ(contents(), broken);

  const std::string missing = dir_.file("missing.cfg");
  EXPECT_THROW(write_settings_file(missing, s), SettingsError);
  // A failed write must not create the file either; an empty or partial one would then be found by
  // the next read.
  EXPECT_FALSE(fs::exists(missing));
}

// save_settings has to write first and publish second. If the order were reversed, a failed save
// would leave the station running with 888 while the file holds something else.
TEST_F(SettingsFile, AChangeThatCannotBeSavedIsNotApplied) {
  // save_settings works on the process-wide settings and path, so both are remembered here and put
  // back at the end; otherwise later tests would start from this test's values.
  const std::string previous_path = settings_file_path();
  const Settings previous = current_settings();
  put(std::string("[Section1]\n") + REQUIRED);
  replace_settings(read_settings_file(path_));
  set_settings_file_path(path_);

  save_settings([](Settings& s) { s.audio_threshold = 777; });
  EXPECT_EQ(current_settings().audio_threshold, 777);
  EXPECT_TRUE(has_line(contents(), "audio_threshold = 777"));

  const std::string without_section = "[Other]\nkey = value\n";
  put(without_section);
  // The message is checked as well as the type, so the exception is caught by hand. It names the
  // file without its directory. ADD_FAILURE records a save that did not throw and lets the test go
  // on to the restoring lines.
  try {
    save_settings([](Settings& s) { s.audio_threshold = 888; });
    ADD_FAILURE() << "the save did not fail";
  } catch (const SettingsSaveError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("could not save config.cfg: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(current_settings().audio_threshold, 777);
  EXPECT_EQ(contents(), without_section);

  set_settings_file_path(previous_path);
  replace_settings(previous);
}

// The settings file may be a symbolic link. The write has to change the file it points to, leave
// the link a link, and keep the target's permissions.
TEST_F(SettingsFile, AWriteReplacesTheWholeFileKeepsItsModeAndFollowsALink) {
  const std::string target = dir_.file("station.cfg");
  write_file(target, std::string("[Section1]\n") + REQUIRED);
  // Set to owner-only so that a replacement made with the usual, wider permissions would be
  // noticed; the file holds passwords.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(target, path_);
  Settings s = read_settings_file(path_);
  s.audio_threshold = 640;
  write_settings_file(path_, s);
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_TRUE(has_line(read_file(target), "audio_threshold = 640"));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.cfg", "station.cfg"}));  // no temporary left
}

// Almost every value differs from its default, so a key that the reader or the writer passed over
// would show. The keys are not in the order in which missing ones are appended (audio_threshold
// stands first), which also shows that the file's own order is kept.
TEST_F(SettingsFile, AFileInTheWrittenFormReadsAndWritesBackUnchanged) {
  const std::string canonical =
      "[Section1]\n"
      "audio_threshold = 750\n"
      "input_device_index = 3\n"
      "output_device_index = 4\n"
      "input_device_name = USB Audio: mic (hw:1,0)\n"
      "output_device_name = pulse - default\n"
      "cvn_api_key = key-123\n"
      "email_user = station@example.org\n"
      "email_from = alerts@example.org\n"
      "email_pwd = cMOkc3M=\n"
      "email_server = smtp.example.org\n"
      "email_port = 465\n"
      "email_security = SSL\n"
      "email_authentication = 0\n"
      "tone_offset = -0.0125\n"
      "email_priority = 1\n"
      "mp3_bitrate = 32k\n"
      "mp3_loudnorm_enabled = 0\n"
      "mp3_loudnorm_i = -20.5\n"
      "mp3_loudnorm_tp = -2.0\n"
      "mp3_loudnorm_lra = 7.0\n"
      "bcc = 1\n"
      "copy_from_email = 1\n"
      "update_interval = 30.0\n"
      "audio_channel = left\n"
      "allow_remote_access = 1\n"
      "gui_remote_access_port = 8181\n"
      "email_send_sequential = Verizon\n"
      "upload_ftp_server = ftp.example.org\n"
      "upload_ftp_port = 2121\n"
      "upload_ftp_username = uploader\n"
      "upload_ftp_password = czNjcjN0\n"
      "upload_ftp_remote_path = /pages\n"
      "upload_file_prefix = st12_\n"
      "max_vox_extend_seconds = 45.5\n"
      "audio_sample_rate = 8000\n"
      "log_level = DEBUG\n"
      "keep_wav = 1\n"
      "auto_threshold_enabled = True\n"
      "auto_threshold_offset = 12.5\n"
      "filter_alpha_fast = 0.8\n"
      "filter_alpha_slow = 0.004\n"
      "udp_audio_enabled = 1\n"
      "udp_audio_port = 5004\n"
      "udp_audio_bind_address = 127.0.0.1\n"
      "udp_audio_buffer_duration = 1.5\n"
      "rtp_console_port = 6000\n"
      "rtp_radio_port = 6002\n"
      "rtp_multicast_group = 239.1.2.3\n"
      "udp_audio_allowed_senders = 192.168.1.20, 192.168.1.21:5004\n"
      "unknown_tone_detection_enabled = 0\n"
      "unknown_tone_tolerance = 0.03\n"
      "unknown_atone_minlength = 1.0\n"
      "unknown_btone_minlength = 2.5\n"
      "unknown_longtone_minlength = 8.0\n"
      "create_cvn_pager_group_on_unknown_tone = 1\n"
      "tone_format = ZVEI2\n"
      "tone_strength_threshold = 20.0\n"
      "five_tone_tolerance = 0.05\n"
      "instance_id = Station 12\n"
      "\n"
      "[Other]\n"
      "note = kept\n"
      "\n";
  put(canonical);
  const Settings s = read_settings_file(path_);
  // Equal text at the end could also come from a writer that left the file alone. These fields
  // show that the values were really read and decoded.
  EXPECT_EQ(s.email_pwd, "p\xC3\xA4ss");
  EXPECT_EQ(s.upload_ftp_password, "s3cr3t");
  EXPECT_EQ(s.output_device_index, 4);
  EXPECT_EQ(s.input_device_name, "USB Audio: mic (hw:1,0)");
  EXPECT_EQ(s.filter_alpha_slow, 0.004);
  EXPECT_TRUE(s.auto_threshold_enabled);

  write_settings_file(path_, s);
  EXPECT_EQ(contents(), canonical);
}

// The writer doubles each % and the reader halves it again, so "%%" is stored as "%%%%" and comes
// back as "%%".
TEST_F(SettingsFile, ProgramValuesReadBackAsTheyWereEvenWithPercentSigns) {
  put(std::string("[Section1]\n") + REQUIRED + "email_pwd = c2VjcmV0\n");
  Settings s = read_settings_file(path_);
  // "%(email_pwd)s" has the form of a reference to another key. It must come back as these very
  // characters and not as the password.
  const std::string texts[] = {"100%", "%(email_pwd)s", "%%", "50%% off", "%"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    s.instance_id = text;
    s.email_user = text;
    write_settings_file(path_, s);
    const Settings back = read_settings_file(path_);
    EXPECT_EQ(back.instance_id, text);
    EXPECT_EQ(back.email_user, text);
    // The same Settings is written once per text, so this also checks that the password is not
    // encoded a second time on a later write.
    EXPECT_EQ(back.email_pwd, "secret");
  }
}

// These values parse but lie outside what is allowed: 65536 is one past the last port, and an
// update_interval of 0 is refused too. Accepted words differ in treatment: "Left" is stored in
// lower case, while "debug" stays as written.
TEST_F(SettingsFile, AValueOutsideWhatTheStationRunsWithTakesTheDefaultWithAWarning) {
  struct Case {
    const char* line;
    bool refused;  // the default is taken, with a warning naming the key
    std::string (*field)(const Settings&);
    std::string expected;
  };
  const auto rate = +[](const Settings& s) { return std::to_string(s.audio_sample_rate); };
  const auto gui = +[](const Settings& s) { return std::to_string(s.gui_remote_access_port); };
  const auto rtp = +[](const Settings& s) { return std::to_string(s.rtp_console_port); };
  const auto interval = +[](const Settings& s) { return std::to_string(s.update_interval.value); };
  const auto alpha = +[](const Settings& s) { return std::to_string(s.filter_alpha_fast.value); };
  const auto channel = +[](const Settings& s) { return s.audio_channel; };
  const auto level = +[](const Settings& s) { return s.log_level; };
  const Case cases[] = {
      {"audio_sample_rate = 2147483647\n", true, rate, "11025"},
      {"audio_sample_rate = 0\n", true, rate, "11025"},
      {"gui_remote_access_port = -1\n", true, gui, "8080"},
      {"gui_remote_access_port = 65536\n", true, gui, "8080"},
      {"rtp_console_port = 70000\n", true, rtp, "0"},
      {"update_interval = 0\n", true, interval, std::to_string(14.0)},
      {"filter_alpha_fast = 2\n", true, alpha, std::to_string(0.9)},
      {"audio_channel = stereo\n", true, channel, "mono"},
      {"log_level = LOUD\n", true, level, "INFO"},
      // The ends of the ranges, "off" ports and letter case are taken.
      {"audio_sample_rate = 8000\n", false, rate, "8000"},
      {"audio_sample_rate = 48000\n", false, rate, "48000"},
      {"gui_remote_access_port = 65535\n", false, gui, "65535"},
      {"rtp_console_port = 0\n", false, rtp, "0"},
      {"audio_channel = Left\n", false, channel, "left"},
      {"log_level = debug\n", false, level, "debug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    EXPECT_EQ(c.field(read_with(c.line)), c.expected);
    // The key is the text before the first space, so "audio_sample_rate = 0" gives
    // "audio_sample_rate".
    const std::string key = std::string(c.line).substr(0, std::string(c.line).find(' '));
    // Checked in both directions: a refused value must have a warning that names its key, and an
    // accepted one must have none.
    EXPECT_EQ(log.has_prefix("Setting " + key + " = '"), c.refused);
  }
}

// The setting is kept as text, bad entries included, so a later write does not remove what the
// administrator typed. Reading only warns about the entries that will be skipped.
TEST_F(SettingsFile, ABadAllowedSenderIsSkippedWithAWarningAndKeptInTheFileAsWritten) {
  struct Case {
    const char* value;
    std::vector<std::string> warned;  // the entries named in a warning
    bool none_left;                   // the warning that any sender is taken
  } cases[] = {
      {"192.168.1.20, 192.168.1.21:5004", {}, false},
      {"", {}, false},
      {"192.168.1.20, 192.168.1.300, radio:5004", {"192.168.1.300", "radio:5004"}, false},
      {"192.168.1.20:70000", {"192.168.1.20:70000"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    LogCapture log;
    const Settings s = read_with(std::string("udp_audio_allowed_senders = ") + c.value + "\n");
    EXPECT_EQ(s.udp_audio_allowed_senders, c.value);
    for (const auto& entry : c.warned)
      EXPECT_TRUE(log.has_prefix("Setting udp_audio_allowed_senders: '" + entry + "' in the settings file is "
                                 "not an IPv4 address with an optional :port; it is skipped"));
    std::size_t warnings = 0;
    for (const auto& [level, message] : log.entries())
      if (message.find("udp_audio_allowed_senders") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, c.warned.size() + (c.none_left ? 1 : 0));
    EXPECT_EQ(log.has_prefix("Setting udp_audio_allowed_senders names no valid sender"), c.none_left);
    // setting_text_error has to agree with the reader: it returns an error exactly when the reader
    // would skip an entry.
    EXPECT_EQ(setting_text_error("udp_audio_allowed_senders", c.value).has_value(), !c.warned.empty());
  }
}

// One password is plain text and the other is Base64, so the warning has to appear for the first
// alone. A password that happens to be valid Base64 of UTF-8 text would be decoded, which is why a
// write always stores the encoded form.
TEST_F(SettingsFile, APlainTextPasswordIsKeptAndStoredAsBase64WithAWarningThatHidesIt) {
  LogCapture log;
  const Settings s = read_with("email_pwd = Tr0ub4dor&3\nupload_ftp_password = c2VjcmV0\n");
  EXPECT_EQ(s.email_pwd, "Tr0ub4dor&3");
  EXPECT_EQ(s.upload_ftp_password, "secret");
  EXPECT_TRUE(log.has_prefix("email_pwd in the settings file is not Base64"));
  EXPECT_FALSE(log.has_prefix("upload_ftp_password in the settings file"));
  // No line at any level may contain the password, so every message is searched for a part of it.
  for (const auto& [level, message] : log.entries())
    EXPECT_EQ(message.find("Tr0ub4dor"), std::string::npos) << message;
  write_settings_file(path_, s);
  EXPECT_TRUE(has_line(contents(), "email_pwd = VHIwdWI0ZG9yJjM=")) << contents();
  EXPECT_EQ(read_settings_file(path_).email_pwd, "Tr0ub4dor&3");
}

// Restores the process-wide settings and settings file path after a test that changes them.
class SettingsGlobal : public SettingsFile {
 protected:
  // The base class comes first, because it sets path_. The old settings and path have to be read
  // before the path is replaced, or there would be nothing to go back to.
  void SetUp() override {
    SettingsFile::SetUp();
    saved_settings_ = current_settings();
    saved_path_ = settings_file_path();
    set_settings_file_path(path_);
  }
  void TearDown() override {
    // Held values are process-wide too. Left in place, they would keep this test's refused texts
    // for later writes.
    hold_replaced_values({});
    replace_settings(saved_settings_);
    set_settings_file_path(saved_path_);
    SettingsFile::TearDown();
  }

 private:
  Settings saved_settings_;
  std::string saved_path_;
};

// write_config reads the file and then replaces it, so writers running side by side could meet
// each other's work. Four threads make ten writes each, with settings that do not change
// meanwhile.
TEST_F(SettingsGlobal, WriteConfigSavesTheCurrentSettingsOneWriterAtATime) {
  put(std::string("[Section1]\n") + REQUIRED);
  Settings s = read_settings_file(path_);
  s.cvn_api_key = std::string(4000, 'k');  // long enough that interleaved writes would show
  replace_settings(s);

  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&failures] {
      for (int k = 0; k < 10; ++k) {
        // An exception that left the thread function would end the whole process, so a failure is
        // only counted here, in an atomic, and checked after the join.
        try {
          write_config();
        } catch (const SettingsError&) {
          ++failures;  // a writer that read another's half-written file
        }
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);

  const std::string written = contents();
  // A write by a single thread must give the same text, which shows that the result of the
  // parallel writes was complete.
  write_settings_file(path_, s);
  EXPECT_EQ(written, contents());
  EXPECT_TRUE(has_line(written, "cvn_api_key = " + s.cvn_api_key));
}

// A replaced value stays in the file as written (the administrator finds it there, and the next
// start warns again) and stays a fault, until a new value is set for it.
TEST_F(SettingsGlobal, AReplacedValueStaysInTheFileAndAFaultUntilANewValueIsSet) {
  put(std::string("[Section1]\n") + REQUIRED +
      "audio_sample_rate = 8000Hz\nudp_audio_port = 4OO1\nemail_port = 25x\n");
  // Reads the file into the process-wide settings, remembers the replaced values, and records a
  // station fault for each of them.
  load_settings_at_startup();
  EXPECT_EQ(current_settings().audio_sample_rate, 11025);
  // Asks station_faults() again at each call, so it can be used after every save to see which
  // faults are left.
  const auto faults = [] {
    std::vector<std::string> subjects;
    for (const auto& f : station_faults().of_source("config.cfg")) subjects.push_back(f.subject);
    return subjects;
  };
  // In the order the keys are read.
  EXPECT_EQ(faults(), (std::vector<std::string>{"email_port", "udp_audio_port", "audio_sample_rate"}));
  // Entry 2 is audio_sample_rate by the order checked above. The banner is the text of the problem
  // with the name of its source in front.
  EXPECT_EQ(station_faults().of_source("config.cfg")[2].banner(),
            "config.cfg: audio_sample_rate '8000Hz' is not a whole number; using the default 11025");

  write_config();
  EXPECT_TRUE(has_line(contents(), "audio_sample_rate = 8000Hz")) << contents();
  EXPECT_TRUE(has_line(contents(), "udp_audio_port = 4OO1"));
  EXPECT_TRUE(has_line(contents(), "log_level = INFO"));  // the others are written as ever

  // Set elsewhere to another value (the network panel): written, mended.
  save_settings([](Settings& s) { s.udp_audio_port = 4002; });
  EXPECT_TRUE(has_line(contents(), "udp_audio_port = 4002"));
  EXPECT_EQ(faults(), (std::vector<std::string>{"email_port", "audio_sample_rate"}));

  // Set by the settings page to the very value used: written, mended.
  save_settings([](Settings& s) { s.audio_sample_rate = 11025; }, {"audio_sample_rate"});
  EXPECT_TRUE(has_line(contents(), "audio_sample_rate = 11025"));
  EXPECT_EQ(faults(), (std::vector<std::string>{"email_port"}));
  EXPECT_TRUE(has_line(contents(), "email_port = 25x"));
  EXPECT_EQ(held_settings(), (std::vector<std::string>{"email_port"}));

  // Whatever the kind of value, what the station used is what it would write: each stays as
  // written, a missing one stays missing.
  put("[Section1]\nmp3_bitrate = 64k\naudio_threshold = 1,500\nemail_user = 5% off\n"
      "update_interval = 14 min\nauto_threshold_enabled = maybe\naudio_channel = stereo\n"
      "filter_alpha_fast = 2\ntone_format = zvei1\nudp_audio_allowed_senders = 10.0.0.300\n"
      "mp3_loudnorm_i = -16 LUFS\n");
  const std::string before = contents();
  load_settings_at_startup();
  EXPECT_EQ(held_settings().size(), 10u);
  write_config();
  for (const char* line : {"audio_threshold = 1,500", "email_user = 5% off", "update_interval = 14 min",
                           "auto_threshold_enabled = maybe", "audio_channel = stereo",
                           "filter_alpha_fast = 2", "tone_format = zvei1",
                           "udp_audio_allowed_senders = 10.0.0.300", "mp3_loudnorm_i = -16 LUFS"})
    EXPECT_TRUE(has_line(contents(), line)) << line << "\n" << contents();
  // The default is in use for the missing key, but writing it would hide the fault from the next
  // start, so the key must not be added.
  EXPECT_EQ(contents().find("tone_offset"), std::string::npos) << contents();
  EXPECT_EQ(held_settings().size(), 10u);
  EXPECT_EQ(station_faults().of_source("config.cfg").size(), 10u);

  // A file that reads clean at the next start leaves no fault.
  put(std::string("[Section1]\n") + REQUIRED);
  load_settings_at_startup();
  EXPECT_TRUE(faults().empty());
  EXPECT_TRUE(held_settings().empty());
}

// Startup does not go on with defaults when the file cannot be parsed. The failure is logged once,
// as an error, and passed on to the caller.
TEST_F(SettingsGlobal, StartupReadingLogsTheFailureAndRethrows) {
  put(std::string("[Section1]\n") + REQUIRED + "email_port = 25\nemail_port = 26\n");
  LogCapture capture;
  EXPECT_THROW(load_settings_at_startup(), SettingsError);
  const auto lines = capture.entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, spdlog::level::err);
  // The first line of the message is fixed and the parser's details follow it, so the repeated key
  // is looked for in the rest.
  EXPECT_EQ(lines[0].second.rfind("Error loading configuration file\n", 0), 0u) << lines[0].second;
  EXPECT_NE(lines[0].second.find("email_port"), std::string::npos) << lines[0].second;
}

// The comparison with "INFO" heeds letter case, so "info" is reported as a change of level
// although it names the same one.
TEST_F(SettingsGlobal, StartupReadingStoresTheSettingsAndReportsTheLogLevel) {
  const std::pair<const char*, const char*> cases[] = {
      {"INFO", "Logging initialized at level: INFO"},
      {"info", "Logging reconfigured to level: info"},
      {"DEBUG", "Logging reconfigured to level: DEBUG"},
  };
  for (const auto& [level, message] : cases) {
    SCOPED_TRACE(level);
    put(std::string("[Section1]\n") + REQUIRED + "instance_id = Station 9\nlog_level = " + level);
    {
      // The inner block ends the capture before the settings are checked, and the next case starts
      // with an empty one.
      LogCapture capture;
      load_settings_at_startup();
      const auto lines = capture.entries();
      // The reader logs lines of its own before these, so only the last two are compared. With
      // fewer than two lines, size() - 2 would wrap round to a huge index, hence the fatal check.
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[lines.size() - 2], LogCapture::Entry(spdlog::level::info, message));
      EXPECT_EQ(lines.back(), LogCapture::Entry(spdlog::level::info, "Halvora Version: 77a"));
    }
    EXPECT_EQ(current_settings().instance_id, "Station 9");
    // The level is stored as written; it is not changed to upper case.
    EXPECT_EQ(current_settings().log_level, level);
  }
}

}  // namespace
}  // namespace halvora
