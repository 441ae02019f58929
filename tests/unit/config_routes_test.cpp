/*
 * Exercises the web routes that show and save the settings file and the tone-set files. Requests
 * go straight to the dispatcher, and a test then compares up to four places: the reply, the
 * process-wide settings, the bytes on disk and the callback counters, with a log capture where the
 * reply does not tell the reason. The fixture sets up a temporary folder, loads a small settings
 * file into the shared state and registers the routes, so a request only makes sense after its
 * SetUp. Request bodies are built by helpers that start from a complete valid section and alter
 * one entry, so that a refusal can be traced to that entry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_input/devices.hpp"
#include "core/base64.hpp"
#include "core/settings.hpp"
#include "recognition/des_cipher.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"
#include "web/config_routes.hpp"
#include "web/http_server.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;
using web::dispatch_route;
using web::HttpRequest;
using web::HttpResponse;

// The starting state that later checks lean on. It has no email_user, so the loaded value is empty
// and a refused post can be recognised by it staying empty. audio_threshold is here but not in
// full_section(), which shows that an option missing from a post survives, and [Other] shows that
// foreign sections are carried over.
constexpr const char* SETTINGS_TEXT =
    "[Section1]\n"
    "tone_offset = 0\n"
    "mp3_bitrate = 64k\n"
    "audio_threshold = 500\n"
    "email_pwd = c2VjcmV0\n"  // "secret"
    "upload_ftp_password = \n"
    "\n"
    "[Other]\n"
    "kept = 1\n";

// Hands the request to the dispatcher in-process, so no socket or running server is needed. The
// body is passed on as raw text, which lets tests send bodies that are not JSON.
HttpResponse post(const std::string& path, const std::string& body) {
  HttpRequest r;
  r.method = "POST";
  r.path = path;
  r.body = body;
  return dispatch_route(r);
}

// The query is given as it would stand in a URL, without the question mark and still
// percent-encoded, for example tonefile=enc.cfg&key=... with the parts joined by an ampersand.
HttpResponse get(const std::string& path, const std::string& query = "") {
  HttpRequest r;
  r.method = "GET";
  r.path = path;
  r.query = query;
  return dispatch_route(r);
}

// Routes registered against a temporary working folder, with the settings file in it and the
// process-wide settings and device lists restored afterwards.
class RoutesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared state has to be saved before anything below replaces it, because TearDown puts
    // back exactly these copies.
    saved_settings_ = current_settings();
    saved_path_ = settings_file_path();
    saved_inputs_ = input_devices();
    saved_outputs_ = output_devices();
    settings_path_ = dir_.file("config.cfg");
    write_file(settings_path_, SETTINGS_TEXT);
    set_settings_file_path(settings_path_);
    // Loading from the file just written makes memory and disk agree at the start, so a later
    // difference between them comes from the request under test.
    replace_settings(read_settings_file(settings_path_));

    web::ConfigRouteOptions options;
    options.folder = dir_.path();
    // The callbacks only count or record, which lets a test prove that a refused request had no
    // side effects. They capture this, so they may run only while the fixture object lives;
    // requests belong inside the test body.
    options.update_tones = [this] { ++tone_updates_; };
    options.reload_tone_table = [this] { ++tone_reloads_; };
    options.update_icon_menu = [this] { ++icon_updates_; };
    options.setup_logging = [this](const std::string& level) { logging_levels_.push_back(level); };
    web::register_config_routes(options);
  }
  // GoogleTest runs this even when an ASSERT in the test body has failed, so one failing test does
  // not leave its settings, path or device lists to the next.
  void TearDown() override {
    replace_settings(saved_settings_);
    set_settings_file_path(saved_path_);
    set_device_lists(saved_inputs_, saved_outputs_);
  }

  TempDir dir_{"config-routes"};
  // The file that SetUp made current. A test that switches to another settings file does so
  // through set_settings_file_path and leaves this member pointing at config.cfg.
  std::string settings_path_;
  int tone_updates_ = 0;
  int tone_reloads_ = 0;
  int icon_updates_ = 0;
  // Keeps the levels rather than a count, so a test can check both that logging was rebuilt once
  // and with which level.
  std::vector<std::string> logging_levels_;

 private:
  Settings saved_settings_;
  std::string saved_path_;
  std::vector<DeviceRecord> saved_inputs_;
  std::vector<DeviceRecord> saved_outputs_;
};

// ---- settings -----------------------------------------------------------------------------

// A complete Section1 as the settings page posts it (every value a text).
ojson full_section() {
  ojson s = ojson::object();
  // Values differ from the starting file where a test needs to see the change, such as mp3_bitrate
  // 32k against 64k. The last entry is a device list that the page receives with the settings and
  // may send back; it must not end up in the file as an option.
  const std::pair<const char*, const char*> values[] = {
      {"cvn_api_key", ""},
      {"email_user", "user@example.org"},
      {"email_from", "station@example.org"},
      {"email_pwd", "cEBzcw=="},  // "p@ss"
      {"email_server", "smtp.example.org"},
      {"email_port", "465"},
      {"email_security", "SSL"},
      {"email_authentication", "1"},
      {"tone_offset", "0.01"},
      {"email_priority", "1"},
      {"mp3_bitrate", "32k"},
      {"mp3_loudnorm_enabled", "0"},
      {"mp3_loudnorm_i", "-18"},
      {"mp3_loudnorm_tp", "-2"},
      {"mp3_loudnorm_lra", "9"},
      {"bcc", "1"},
      {"copy_from_email", "0"},
      {"update_interval", "20"},
      {"audio_channel", "left"},
      {"allow_remote_access", "0"},
      {"gui_remote_access_port", "8081"},
      {"email_send_sequential", "all"},
      {"upload_ftp_server", "ftp.example.org"},
      {"upload_ftp_port", "22"},
      {"upload_ftp_username", "up"},
      {"upload_ftp_password", "ZnRw"},  // "ftp"
      {"upload_ftp_remote_path", "/pages"},
      {"upload_file_prefix", "st1"},
      {"instance_id", "none"},
      {"audio_sample_rate", "11025"},
      {"keep_wav", "1"},
      {"udp_audio_enabled", "0"},
      {"udp_audio_port", "4002"},
      {"udp_audio_bind_address", "127.0.0.1"},
      {"udp_audio_buffer_duration", "3"},
      {"rtp_console_port", "5004"},
      {"rtp_radio_port", "5006"},
      {"rtp_multicast_group", "239.1.1.1"},
      {"udp_audio_allowed_senders", " 192.168.1.20, 192.168.1.21:5004 "},
      {"unknown_tone_detection_enabled", "0"},
      {"unknown_tone_tolerance", "0.03"},
      {"unknown_atone_minlength", "0.9"},
      {"unknown_btone_minlength", "1.6"},
      {"unknown_longtone_minlength", "7"},
      {"create_cvn_pager_group_on_unknown_tone", "0"},
      {"tone_format", "ZVEI1"},
      {"tone_strength_threshold", "16"},
      {"five_tone_tolerance", "0.03"},
      {"auto_threshold_offset", "12"},
      {"filter_alpha_fast", "0.8"},
      {"filter_alpha_slow", "0.004"},
      {"auto_threshold_enabled", "1"},
      {"log_level", "INFO"},
      {"Input Devices", "ignored"},
  };
  for (const auto& [k, v] : values) s[k] = v;
  return s;
}

// The sections are encoded twice: the object is dumped to text and that text becomes the string
// value of "data", giving {"data": "{\"Section1\": {...}}"}. Passing the object itself would test
// a different request format.
std::string config_body(const ojson& section) {
  return ojson{{"data", ojson{{"Section1", section}}.dump()}}.dump();
}

std::vector<std::string> lines_of(const std::string& path) { return test::read_lines(path); }

// Compares whole lines, so looking for "keep_wav = 1" is not satisfied by "keep_wav = 10" or by
// the same text inside a longer line.
bool has_line(const std::string& path, const std::string& line) {
  const auto lines = lines_of(path);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

using ConfigRoutes = RoutesFixture;

TEST_F(ConfigRoutes, GetAnswersDoubleEncodedSectionsWithDevicesAndMaskedPasswords) {
  set_device_lists({{0, "mic", {}, {}}, {1, "pulse - default", {}, {}}}, {{0, "speaker", {}, {}}});
  const HttpResponse r = get("/api/config_json");
  ASSERT_EQ(r.status, 200);
  const auto outer = nlohmann::json::parse(r.body);
  // The reply is a JSON string whose content is again JSON, hence the two parses. The second uses
  // the ordered type, like the other section objects here.
  ASSERT_TRUE(outer.is_string());
  const auto sections = ojson::parse(outer.get<std::string>());
  const auto& s1 = sections.at("Section1");
  EXPECT_EQ(s1.at("tone_offset"), "0");
  // The password field carries Base64 in both directions, so the placeholder is encoded too. An
  // empty password below stays empty instead of being masked, which keeps "none stored"
  // distinguishable from "stored but hidden".
  EXPECT_EQ(s1.at("email_pwd"), base64_encode(web::PASSWORD_PLACEHOLDER));
  EXPECT_EQ(s1.at("upload_ftp_password"), "");
  EXPECT_EQ(s1.at("Input Devices"), ojson::array({"mic", "pulse - default"}));
  EXPECT_EQ(s1.at("Output Devices"), ojson::array({"speaker"}));
  EXPECT_EQ(sections.at("Other").at("kept"), "1");
  // Searches the raw reply, not one field, so the stored password would also be found if it turned
  // up under another name or section.
  EXPECT_EQ(r.body.find("c2VjcmV0"), std::string::npos);
}

TEST_F(ConfigRoutes, GetWithoutSection1IsAServerError) {
  // The settings in memory are still complete at this point, so the error shows that the route
  // goes by what the file holds at the time of the request.
  write_file(settings_path_, "[Other]\nx = 1\n");
  EXPECT_EQ(get("/api/config_json").status, 500);
}

TEST_F(ConfigRoutes, PostAppliesEverySettingWritesTheFileAndRefreshesTones) {
  LogCapture log;
  const HttpResponse r = post("/api/config_json", config_body(full_section()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"status", "success"}}));

  const Settings s = current_settings();
  EXPECT_EQ(s.email_pwd, "p@ss");
  EXPECT_EQ(s.upload_ftp_password, "ftp");
  EXPECT_EQ(s.email_port, 465);
  EXPECT_DOUBLE_EQ(s.tone_offset, 0.01);
  EXPECT_EQ(s.tone_format, "ZVEI1");
  EXPECT_EQ(s.keep_wav, 1);
  // The posted "none" means no instance id: it becomes an empty text in memory, while the file
  // line checked below keeps the word none.
  EXPECT_EQ(s.instance_id, "");
  EXPECT_EQ(s.rtp_multicast_group, "239.1.1.1");
  // The blanks around the posted list are trimmed, but the one after the comma stays, so the text
  // between the ends is stored as typed.
  EXPECT_EQ(s.udp_audio_allowed_senders, "192.168.1.20, 192.168.1.21:5004");
  EXPECT_TRUE(s.auto_threshold_enabled);
  EXPECT_EQ(s.audio_threshold, 500);  // not posted: kept
  EXPECT_EQ(tone_updates_, 1);
  EXPECT_EQ(icon_updates_, 1);
  EXPECT_TRUE(logging_levels_.empty());  // INFO was already the level
  EXPECT_TRUE(log.has("Updated five-tone format to: ZVEI1"));
  EXPECT_TRUE(log.has("About to write config - fivetone_tone_format = 'ZVEI1'"));

  // The file gets values in the form of their type, not the posted text: update_interval "20" is
  // written as 20.0 and auto_threshold_enabled "1" as True, whereas keep_wav is an integer and
  // remains 1. Passwords are written in Base64, and audio_threshold appears although it was not
  // posted.
  for (const std::string line :
       {"tone_format = ZVEI1", "keep_wav = 1", "instance_id = none", "email_pwd = cEBzcw==",
        "upload_ftp_password = ZnRw", "tone_offset = 0.01", "update_interval = 20.0",
        "audio_threshold = 500", "auto_threshold_enabled = True",
        "udp_audio_allowed_senders = 192.168.1.20, 192.168.1.21:5004"}) {
    EXPECT_TRUE(has_line(settings_path_, line)) << line;
  }
  EXPECT_FALSE(has_line(settings_path_, "input devices = ignored"));
  EXPECT_NE(read_file(settings_path_).find("[Other]\nkept = 1\n"), std::string::npos);
}

TEST_F(ConfigRoutes, PostingThePlaceholderKeepsTheStoredPasswordsAndKey) {
  auto section = full_section();
  // The placeholder coming back means "unchanged". Without that rule, saving the page untouched
  // would overwrite the real password with the mask. The password's mask is Base64-encoded, while
  // the key's mask further down is sent as plain text.
  section["email_pwd"] = base64_encode(web::PASSWORD_PLACEHOLDER);
  section["cvn_api_key"] = "account-key-1";
  ASSERT_EQ(post("/api/config_json", config_body(section)).status, 200);
  EXPECT_EQ(current_settings().email_pwd, "secret");
  EXPECT_TRUE(has_line(settings_path_, "email_pwd = c2VjcmV0"));
  const auto shown = ojson::parse(nlohmann::json::parse(get("/api/config_json").body).get<std::string>());
  EXPECT_EQ(shown.at("Section1").at("cvn_api_key"), web::PASSWORD_PLACEHOLDER);  // never the key

  // The first post stored a real key and this one sends only the mask, so the key found afterwards
  // in memory and in the file must be the one from before.
  section["cvn_api_key"] = web::PASSWORD_PLACEHOLDER;
  ASSERT_EQ(post("/api/config_json", config_body(section)).status, 200);
  EXPECT_EQ(current_settings().cvn_api_key, "account-key-1");
  EXPECT_TRUE(has_line(settings_path_, "cvn_api_key = account-key-1"));
}

TEST_F(ConfigRoutes, PostedTextsAreStoredLiterallyAndReadBackAsPosted) {
  auto section = full_section();
  // These texts contain percent signs, which are special in the file and are doubled there: 100%
  // is stored as 100%% and %% as four signs. Without doubling, the first text could be read as a
  // reference to the email_pwd option instead of as literal text.
  section["instance_id"] = "%(email_pwd)s";
  section["email_user"] = "100%";
  section["upload_file_prefix"] = "%%";
  // A single save would not reveal escaping that piles up. The second round posts the same values
  // onto a file that already holds doubled signs, and the result must be the same as after the
  // first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(post("/api/config_json", config_body(section)).status, 200);
    EXPECT_EQ(current_settings().instance_id, "%(email_pwd)s");
    EXPECT_TRUE(has_line(settings_path_, "instance_id = %%(email_pwd)s"));
    const Settings back = read_settings_file(settings_path_);
    EXPECT_EQ(back.instance_id, "%(email_pwd)s");
    EXPECT_EQ(back.email_user, "100%");
    EXPECT_EQ(back.upload_file_prefix, "%%");
    // The page is shown the values as posted, and posting them back changes nothing.
    const auto shown = ojson::parse(nlohmann::json::parse(get("/api/config_json").body)
                                        .get<std::string>())
                           .at("Section1");
    for (const char* key : {"instance_id", "email_user", "upload_file_prefix"}) {
      EXPECT_EQ(shown.at(key), section.at(key)) << key;
    }
  }
}

// One post that must be turned away. The name only labels the failure output; the body is sent as
// it stands, so it can be broken at any level of the double encoding.
struct RefusedPost {
  const char* name;
  std::string body;
  int status;
  const char* email_user_after;  // what the running program holds afterwards
};

// Builds a body that is valid apart from one entry. The value is sent as text, as the settings
// page does for numbers too.
std::string with(const char* key, const char* value) {
  auto s = full_section();
  s[key] = value;
  return config_body(s);
}
// Leaves one option out altogether, which is a different case from posting it empty.
std::string without(const char* key) {
  auto s = full_section();
  s.erase(key);
  return config_body(s);
}

TEST_F(ConfigRoutes, RefusedPostsLeaveTheFileByteForByte) {
  const std::string posted_user = "user@example.org";
  // Numbers sit just past a limit where there is one: 65536 is the first port above 65535. The
  // sample rate is tried twice because 2147483647 still fits a 32-bit int and must be refused as a
  // value, while 99999999999 does not fit at all. A line break in a text is refused because it
  // would start a new line in the file, and "a\n[Evil]\nx = 1" would add a whole section.
  const std::vector<RefusedPost> cases = {
      {"body not JSON", "data=1", 400, ""},
      {"body not an object", "[1]", 400, ""},
      {"data not JSON", R"({"data": "{oops"})", 400, ""},
      {"no Section1", R"({"data": "{}"})", 400, ""},
      // A post refused part-way changes nothing in the running program either.
      {"no log_level", without("log_level"), 400, ""},
      {"email_port with fraction", with("email_port", "587.0"), 400, ""},
      {"keep_wav not an integer", with("keep_wav", "yes"), 400, ""},
      {"udp group value", with("udp_audio_port", "x"), 400, ""},
      {"unknown group value", with("unknown_atone_minlength", "long"), 400, ""},
      {"password not Base64", with("email_pwd", "abc"), 400, ""},
      {"tone_offset not finite", with("tone_offset", "nan"), 400, ""},
      {"line break in a text", with("email_user", "a\n[Evil]\nx = 1"), 400, ""},
      {"carriage return in a text", with("mp3_bitrate", "32k\rkeep_wav = 0"), 400, ""},
      // Values the station cannot run with.
      {"huge sample rate", with("audio_sample_rate", "2147483647"), 400, ""},
      {"sample rate beyond int", with("audio_sample_rate", "99999999999"), 400, ""},
      {"negative GUI port", with("gui_remote_access_port", "-1"), 400, ""},
      {"GUI port beyond 65535", with("gui_remote_access_port", "65536"), 400, ""},
      {"UDP port 0", with("udp_audio_port", "0"), 400, ""},
      {"RTP port beyond 65535", with("rtp_radio_port", "65536"), 400, ""},
      {"zero update interval", with("update_interval", "0"), 400, ""},
      {"negative unknown tone length", with("unknown_btone_minlength", "-1"), 400, ""},
      {"optional loudness out of range", with("mp3_loudnorm_i", "10"), 400, ""},
      {"filter weight above 1", with("filter_alpha_slow", "1.5"), 400, ""},
      {"unknown channel", with("audio_channel", "stereo"), 400, ""},
      {"unknown log level", with("log_level", "LOUD"), 400, ""},
      {"allowed sender not an address", with("udp_audio_allowed_senders", "10.0.0.5, radio.local"), 400, ""},
      {"allowed sender port beyond 65535", with("udp_audio_allowed_senders", "10.0.0.5:65536"), 400, ""},
      {"line break in the allowed senders", with("udp_audio_allowed_senders", "10.0.0.5\n[Evil]"), 400, ""},
  };
  const std::string before = read_file(settings_path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reloading gives each case the same starting settings, so a case that wrongly applied
    // something cannot influence the ones after it.
    replace_settings(read_settings_file(settings_path_));
    const HttpResponse r = post("/api/config_json", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_file(settings_path_), before);
    // Most bodies carry a valid email_user next to the faulty entry. If values were applied one by
    // one while reading the post, that address would already be in the running settings when the
    // fault is met; the empty text proves that nothing was applied.
    EXPECT_EQ(current_settings().email_user, c.email_user_after);
  }
  // The counter runs on through the loop, so this one check covers the whole list of cases.
  EXPECT_EQ(tone_updates_, 0);
}

TEST_F(ConfigRoutes, APostThatCannotBeSavedIsNotAppliedAndSaysWhy) {
  replace_settings(read_settings_file(settings_path_));
  const std::string unsavable = "[Other]\nkept = 1\n";  // the settings section went missing
  write_file(settings_path_, unsavable);
  // The post itself is valid and fails only at saving, since the file no longer has the section to
  // update. The old email_user must then still be in force, so memory and disk do not drift apart.
  const HttpResponse r = post("/api/config_json", with("email_user", "new@example.org"));
  EXPECT_EQ(r.status, 500);
  const auto answer = nlohmann::json::parse(r.body);
  EXPECT_EQ(answer.value("status", ""), "error");
  // rfind with start position 0 can match only at the beginning, so this tests for a prefix. The
  // reason that follows the colon is left open.
  EXPECT_EQ(answer.value("message", "").rfind("could not save config.cfg: ", 0), 0u) << r.body;
  EXPECT_EQ(current_settings().email_user, "");
  EXPECT_EQ(read_file(settings_path_), unsavable);
  EXPECT_EQ(tone_updates_, 0);
}

TEST_F(ConfigRoutes, OptionalGroupAndFiveToneRules) {
  // One post that is accepted although part of it is unusable: entries in set overwrite the full
  // section, those in remove are erased from it, and the log line tells which rule was applied.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> set;
    std::vector<const char*> remove;
    const char* expected_log;
  };
  // These faults cost only the value or group concerned, and the reply is still 200. A loudness of
  // "loud" keeps the current value, whereas a readable but out-of-range "10" is refused in the
  // test above. The code system name is case-sensitive, so zvei1 is not ZVEI1. In the UDP case the
  // expected line belongs to a later group, showing that work goes on after the incomplete one.
  const std::vector<Case> cases = {
      {"bad optional kept", {{"mp3_loudnorm_i", "loud"}}, {},
       "Invalid mp3_loudnorm_i in GUI config; keeping current value"},
      {"five-tone member absent", {{"tone_format", "ZVEI2"}}, {"five_tone_tolerance"},
       "Five-tone settings not provided in GUI data: 'five_tone_tolerance'"},
      {"unknown code system", {{"tone_format", "zvei1"}}, {},
       "Invalid tone_format received: 'zvei1' - keeping current format: EIA"},
      {"udp group stops at the first absent member",
       {{"udp_audio_enabled", "1"}, {"udp_audio_bind_address", "10.0.0.1"}}, {"udp_audio_port"},
       "Auto threshold advanced settings updated: offset=12.0, fast_alpha=0.8, slow_alpha=0.004"},
      {"bad auto threshold value stops that step", {{"filter_alpha_fast", "x"}}, {},
       "Error converting auto threshold advanced settings to float: could not convert "
       "filter_alpha_fast value 'x' to float"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(settings_path_, SETTINGS_TEXT);
    replace_settings(read_settings_file(settings_path_));
    auto s = full_section();
    for (const auto& [k, v] : c.set) s[k] = v;
    for (const char* k : c.remove) s.erase(k);
    LogCapture log;
    EXPECT_EQ(post("/api/config_json", config_body(s)).status, 200);
    EXPECT_TRUE(log.has(c.expected_log));
  }
  // The state after an absent group member, an absent five-tone member and a bad optional.
  write_file(settings_path_, SETTINGS_TEXT);
  replace_settings(read_settings_file(settings_path_));
  auto s = full_section();
  s["udp_audio_enabled"] = "1";
  s.erase("udp_audio_port");
  s["tone_format"] = "ZVEI2";
  s.erase("five_tone_tolerance");
  s["mp3_loudnorm_i"] = "loud";
  ASSERT_EQ(post("/api/config_json", config_body(s)).status, 200);
  const Settings after = current_settings();
  EXPECT_EQ(after.udp_audio_enabled, 1);
  EXPECT_EQ(after.udp_audio_bind_address, "0.0.0.0");
  // The five-tone format is not taken on its own: with five_tone_tolerance missing, the posted
  // ZVEI2 is dropped and EIA remains.
  EXPECT_EQ(after.tone_format, "EIA");
  EXPECT_DOUBLE_EQ(after.tone_strength_threshold, 16.0);
  EXPECT_DOUBLE_EQ(after.mp3_loudnorm_i, -16.0);
}

TEST_F(ConfigRoutes, ChangedLogLevelRebuildsLogging) {
  LogCapture log;
  ASSERT_EQ(post("/api/config_json", with("log_level", "DEBUG")).status, 200);
  EXPECT_EQ(logging_levels_, std::vector<std::string>{"DEBUG"});
  EXPECT_EQ(current_settings().log_level, "DEBUG");
  EXPECT_TRUE(log.has("Log level changed to: DEBUG"));
  EXPECT_TRUE(log.has("Logging reinitialized at level: DEBUG"));
  EXPECT_TRUE(has_line(settings_path_, "log_level = DEBUG"));
  // Posting the level already in force must not rebuild logging again, so the recorded list still
  // has one entry after the second post.
  ASSERT_EQ(post("/api/config_json", with("log_level", "DEBUG")).status, 200);
  EXPECT_EQ(logging_levels_.size(), 1u);
}

// ---- tone sets ----------------------------------------------------------------------------

using ToneRoutes = RoutesFixture;

TEST(ToneRoutesSort, OrdersByKindAndNumber) {
  // Kinds are not strict blocks; one number decides. FiveTone1 falls after Tone10 but before
  // Tone250, and Longtone1 after Tone250, so the kinds behave like number ranges placed one behind
  // the other. Names of no known kind, including the lower-case longtone1, share one place behind
  // Longtone2 and keep their input order.
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"FiveTone1", "Longtone2", "Tone10", "Tone2", "Extra"},
       {"Tone2", "Tone10", "FiveTone1", "Longtone2", "Extra"}},
      {{"Longtone1", "Tone250", "FiveTone1"}, {"FiveTone1", "Tone250", "Longtone1"}},
      {{"B", "A", "Tone 3", "longtone1"}, {"Tone 3", "B", "A", "longtone1"}},
  };
  // Numbers beyond 64 bits sort as the largest (smallest) number, without overflow.
  const std::string huge = "99999999999999999999999";
  // Numbers too large are held at the maximum, where adding a kind's offset must not wrap round.
  // The Longtone, FiveTone and Tone entries therefore tie and keep their input order, Extra with
  // its ordinary place comes before them, and the negative number comes first.
  cases.push_back({{"Longtone" + huge, "FiveTone9223372036854775807", "Tone-" + huge, "Extra",
                    "Tone" + huge},
                   {"Tone-" + huge, "Extra", "Longtone" + huge, "FiveTone9223372036854775807",
                    "Tone" + huge}});
  for (const auto& [in, out] : cases) EXPECT_EQ(web::sort_tonesets(in), out);
  // A name that begins like a known kind must go on with a number and nothing else. So "Tones" and
  // "FiveTone1a" throw, while "Extra" above is accepted because it claims no kind.
  for (const std::string bad : {"Tone", "ToneX", "Tones", "FiveTone1a", "Longtone"}) {
    EXPECT_THROW(web::sort_tonesets({bad}), std::invalid_argument) << bad;
  }
}

std::string tones_body(const ojson& data, const std::string& filename,
                       const std::string& key = "") {
  // As with the settings, the tone sets travel as JSON text inside JSON. The key member is left
  // out when empty, so the request is then one for a plain file.
  ojson body{{"data", data.dump()}, {"filename", filename}};
  if (!key.empty()) body["key"] = key;
  return body.dump();
}

ojson sample_tonesets() {
  // Deliberately untidy input: sections out of order, numbers and a boolean beside texts, option
  // names in mixed case, a Windows line end inside a value, and amr_emails in two spellings.
  return ojson::parse(R"({
    "FiveTone1": {"description": "F", "code": "12345"},
    "Longtone2": {"Description": "L", "longtone": 1000},
    "Tone10": {"atone": 600.5, "btone": "700", "amr_emails": "x@example.org"},
    "Tone2": {"atone": "1", "btone": "2", "email_body": "line1\r\nline2"},
    "Extra": {"flag": true, "AMR_Emails": "y@example.org", "tone_type": "fivetone", "code": "54321"}
  })");
}

// What the sample must become: sections sorted, option names in lower case, true written as True,
// and amr_emails gone in either spelling. The line end in email_body turns into a newline and a
// tab, since the indent marks a continuation of the value.
constexpr const char* SAMPLE_FILE =
    "[Tone2]\natone = 1\nbtone = 2\nemail_body = line1\n\tline2\n\n"
    "[Tone10]\natone = 600.5\nbtone = 700\n\n"
    "[FiveTone1]\ndescription = F\ncode = 12345\n\n"
    "[Longtone2]\ndescription = L\nlongtone = 1000\n\n"
    "[Extra]\nflag = True\ntone_type = fivetone\ncode = 54321\n\n";

TEST_F(ToneRoutes, PostWritesSortedSectionsWithoutAmrEmails) {
  const HttpResponse r = post("/api/tones_json", tones_body(sample_tonesets(), "other.cfg"));
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"status", "success"}}));
  EXPECT_EQ(read_file(dir_.file("other.cfg")), SAMPLE_FILE);
  // Saving under another name leaves the running tone table alone; only the write to tones.cfg
  // below triggers a reload.
  EXPECT_EQ(tone_reloads_, 0);

  ASSERT_EQ(post("/api/tones_json", tones_body(sample_tonesets(), "tones.cfg")).status, 200);
  EXPECT_EQ(read_file(dir_.file("tones.cfg")), SAMPLE_FILE);
  EXPECT_EQ(tone_reloads_, 1);
}

TEST_F(ToneRoutes, RefusedPostsWriteNothing) {
  // A set that is valid by itself, so the cases using it can fail only on the file name or the
  // key.
  const ojson one = ojson::parse(R"({"Tone1": {"atone": "1", "btone": "2"}})");
  // Each case holds a label, the body and the start of the expected message. One bad set is enough
  // to refuse the whole post: Tone1 without atone is turned away although Tone2 beside it is
  // complete. A later line of a value may not begin with # or ; even after blanks, because it
  // would be read back as a comment and lost.
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"nothing", "{}", "Missing data or filename"},
      {"empty data", R"({"data": "", "filename": "x.cfg"})", "Missing data or filename"},
      {"empty filename", tones_body(one, ""), "Missing data or filename"},
      {"parent folder", tones_body(one, "../x.cfg"), "Invalid filename"},
      {"sub folder", tones_body(one, "sub/x.cfg"), "Invalid filename"},
      {"dot dot", tones_body(one, ".."), "Invalid filename"},
      {"data not JSON", R"({"data": "{oops", "filename": "x.cfg"})", "Invalid JSON data"},
      {"data not an object", R"({"data": "[1]", "filename": "x.cfg"})", "Invalid JSON data"},
      {"name without number", tones_body(ojson::parse(R"({"ToneX": {}})"), "x.cfg"),
       "Internal error: Tone set name without a number: ToneX"},
      {"line break in a section name",
       tones_body(ojson::parse(R"({"Extra\n[Tone9]": {}})"), "x.cfg"),
       "Internal error: Invalid tone set name: Extra\n[Tone9]"},
      {"separator in a field name",
       tones_body(ojson::parse(R"({"Tone1": {"atone=1\nbtone": "2"}})"), "x.cfg"),
       "Internal error: Invalid field name in tone set Tone1: atone=1\nbtone"},
      {"lone percent", tones_body(ojson::parse(R"({"Tone1": {"description": "50%"}})"), "x.cfg"),
       "Internal error: "},
      {"short key", tones_body(one, "x.cfg", "1234567"), "Failed to write tones file"},
      // Files that are not tone files.
      {"the settings file", tones_body(one, "config.cfg"), "Invalid filename"},
      {"the settings file in capitals", tones_body(one, "CONFIG.CFG"), "Invalid filename"},
      {"the remote source", tones_body(one, "remote.cfg"), "Invalid filename"},
      {"the redundancy file", tones_body(one, "redundant.cfg"), "Invalid filename"},
      {"the outputs file", tones_body(one, "outputs.cfg"), "Invalid filename"},
      {"the service's deployment", tones_body(one, "Corvane.cfg"), "Invalid filename"},
      {"the certificates", tones_body(one, "cacert.pem"), "Invalid filename"},
      {"a log", tones_body(one, "Halvora.log"), "Invalid filename"},
      {"only the ending", tones_body(one, ".cfg"), "Invalid filename"},
      // Sets the tone reader would not take.
      {"two-tone set without atone",
       tones_body(ojson::parse(R"({"Tone1": {"btone": "2"}, "Tone2": {"atone": "1", "btone": "2"}})"),
                  "x.cfg"),
       "Invalid tone set Tone1: "},
      {"long-tone set with a bad frequency",
       tones_body(ojson::parse(R"({"Longtone1": {"longtone": "loud"}})"), "x.cfg"),
       "Invalid tone set Longtone1: "},
      {"a line that would read as a comment",
       tones_body(ojson::parse(R"({"Tone1": {"atone": "1", "btone": "2", "email_body": "a\n# b"}})"),
                  "x.cfg"),
       "Invalid email_body in tone set Tone1: a line after the first begins with '#'"},
      {"a line that would read as a comment, indented",
       tones_body(ojson::parse(R"({"Tone1": {"atone": "1", "btone": "2", "email_body": "a\r\n  ; b"}})"),
                  "x.cfg"),
       "Invalid email_body in tone set Tone1: a line after the first begins with ';'"},
  };
  for (const auto& [name, body, message] : cases) {
    SCOPED_TRACE(name);
    const HttpResponse r = post("/api/tones_json", body);
    // These refusals are reported in the body with status 200, so a caller has to look at
    // "status". Only a request body that is not JSON, tried after the loop, gets a 400.
    EXPECT_EQ(r.status, 200);
    const auto answer = nlohmann::json::parse(r.body);
    EXPECT_EQ(answer.at("status"), "error");
    EXPECT_EQ(answer.at("message").get<std::string>().rfind(message, 0), 0u)
        << answer.at("message");
    // Listing the folder also catches a half-written or temporary file left behind, which a check
    // for x.cfg alone would miss.
    EXPECT_EQ(test::file_names(dir_.path()), std::vector<std::string>{"config.cfg"});
    EXPECT_EQ(read_file(settings_path_), SETTINGS_TEXT);
  }
  EXPECT_EQ(post("/api/tones_json", "data=1").status, 400);
  EXPECT_EQ(tone_reloads_, 0);
}

// Whatever its name, a file whose sections are not tone sets (settings, secrets of any file the
// program may keep) is neither handed out nor replaced by the tone-file routes.
TEST_F(ToneRoutes, AFileThatIsNoToneFileIsNeitherReadNorReplaced) {
  const ojson one = ojson::parse(R"({"Tone1": {"atone": "5", "btone": "6"}})");
  // The first section is a proper tone set, so a check that stopped there would let the file
  // through. The file names used below are harmless too, which means that the refusal has to come
  // from the content.
  const std::string secrets =
      "[Tone1]\natone = 1\nbtone = 2\n\n[Webhook dispatch]\nurl = https://x\nsecret = c2VjcmV0\n";
  for (const char* name : {"old-outputs.cfg", "backup.cfg"}) {
    SCOPED_TRACE(name);
    write_file(dir_.file(name), secrets);
    const HttpResponse read = get("/api/tones_json", std::string("tonefile=") + name);
    EXPECT_EQ(read.status, 400);
    EXPECT_EQ(read.body.find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(post("/api/tones_json", tones_body(one, name)).body),
              nlohmann::json({{"status", "error"}, {"message", "Not a tone file"}}));
    EXPECT_EQ(read_file(dir_.file(name)), secrets);
  }
  // A tone file, an empty one and one that does not read as text are still replaced.
  write_file(dir_.file("five.cfg"), "[FiveTone1]\nflag = 1\n");
  EXPECT_EQ(get("/api/tones_json", "tonefile=five.cfg").status, 200);
  for (const char* name : {"five.cfg", "empty.cfg", "broken.cfg"}) {
    SCOPED_TRACE(name);
    // five.cfg keeps the content written above. Of the other two, the name starting with e gets an
    // empty file and broken.cfg a control byte with an unclosed header, so neither holds settings
    // that a replacement could destroy.
    if (std::string(name) != "five.cfg") write_file(dir_.file(name), name[0] == 'e' ? "" : "\x01[oops");
    EXPECT_EQ(nlohmann::json::parse(post("/api/tones_json", tones_body(one, name)).body),
              nlohmann::json({{"status", "success"}}));
    EXPECT_EQ(read_file(dir_.file(name)), "[Tone1]\natone = 5\nbtone = 6\n\n");
  }
}

TEST_F(ToneRoutes, NeitherTheSettingsFileUnderAnyNameNorALinkIsOpenedOrWritten) {
  // The settings file in use is named on the command line.
  const std::string station = dir_.file("station.cfg");
  write_file(station, SETTINGS_TEXT);
  set_settings_file_path(station);
  TempDir outside{"config-routes-outside"};
  const std::string target = outside.file("target.cfg");
  write_file(target, "[Tone1]\natone = 1\nbtone = 2\n");
  // The symbolic link has a harmless name and points to a real tone file outside the folder, so
  // neither its name nor its content gives a reason to refuse it; being a link does.
  fs::create_symlink(target, dir_.file("link.cfg"));
  // A hard link is the settings file itself under a second name, and nothing in the name shows it.
  // Refusing it takes a comparison of the files, not of their names.
  fs::create_hard_link(station, dir_.file("copy.cfg"));

  const ojson one = ojson::parse(R"({"Tone1": {"atone": "5", "btone": "6"}})");
  for (const std::string name : {"station.cfg", "STATION.cfg", "copy.cfg", "link.cfg"}) {
    SCOPED_TRACE(name);
    const HttpResponse read = get("/api/tones_json", "tonefile=" + name);
    EXPECT_EQ(read.status, 400);
    EXPECT_EQ(read.body.find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(post("/api/tones_json", tones_body(one, name)).body),
              nlohmann::json({{"status", "error"}, {"message", "Invalid filename"}}));
    EXPECT_EQ(read_file(station), SETTINGS_TEXT);
    EXPECT_EQ(read_file(target), "[Tone1]\natone = 1\nbtone = 2\n");
    // Replacing the link with a regular file would leave the target intact and pass the check
    // above, so the link itself is checked as well.
    EXPECT_TRUE(fs::is_symlink(dir_.file("link.cfg")));
  }
  // With another settings file, config.cfg is still not a tone file.
  EXPECT_EQ(get("/api/tones_json", "tonefile=config.cfg").status, 400);
  // A tone file is replaced whole, through a new file: nothing else is left in the folder.
  ASSERT_EQ(post("/api/tones_json", tones_body(one, "tones.cfg")).status, 200);
  EXPECT_EQ(read_file(dir_.file("tones.cfg")), "[Tone1]\natone = 5\nbtone = 6\n\n");
  EXPECT_EQ(test::file_names(dir_.path()),
            (std::vector<std::string>{"config.cfg", "copy.cfg", "link.cfg", "station.cfg",
                                      "tones.cfg"}));
}

// The tone reply is an array of two: the sections as JSON text, and the mark for the API key. The
// check is an EXPECT because GoogleTest's ASSERT macros return without a value and cannot be used
// in a function that returns one.
ojson sections_of(const HttpResponse& r) {
  const auto answer = nlohmann::json::parse(r.body);
  EXPECT_TRUE(answer.is_array() && answer.size() == 2) << r.body;
  return ojson::parse(answer.at(0).get<std::string>());
}

TEST_F(ToneRoutes, EncryptedFileReadsBackWithTheKeyOnly) {
  ASSERT_EQ(post("/api/tones_json", tones_body(sample_tonesets(), "enc.cfg", "abcdefgh")).status,
            200);
  const std::string cipher = read_file(dir_.file("enc.cfg"));
  // DES works on blocks of 8 bytes, so a whole encrypted file has a length divisible by 8.
  EXPECT_EQ(cipher.size() % 8, 0u);
  EXPECT_EQ(cipher.find("Tone2"), std::string::npos);
  std::string padded = SAMPLE_FILE;
  // The outer remainder makes the padding zero when the text already fills its last block; without
  // it 8 characters would be added. The text ends in a blank line, so the semicolons form a line
  // of their own that reads as a comment.
  padded.append((8 - padded.size() % 8) % 8, ';');
  EXPECT_EQ(des_ecb_decrypt(cipher, "abcdefgh"), padded);

  // Values come back as text whatever type was posted, so 600.5 is now "600.5". Ordered JSON
  // objects compare their members in sequence, so this also checks the order of the sections.
  const ojson expected = ojson::parse(R"({
    "Tone2": {"atone": "1", "btone": "2", "email_body": "line1\nline2"},
    "Tone10": {"atone": "600.5", "btone": "700"},
    "FiveTone1": {"description": "F", "code": "12345"},
    "Longtone2": {"description": "L", "longtone": "1000"},
    "Extra": {"flag": "True", "tone_type": "fivetone", "code": "54321"}})");
  EXPECT_EQ(sections_of(get("/api/tones_json", "tonefile=enc.cfg&key=abcdefgh")), expected);

  // The first key has the right length but is wrong, the second is one character short. In both
  // cases the reply simply holds no sections, and only the log tells the two apart.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"hgfedcba", "Decryption Error - Error Decrypting File - Please Check Key"},
      {"abcdefg", "Decryption Error - Key Length Incorrect - Must be Exactly 8 Characters"},
  };
  for (const auto& [key, message] : refused) {
    LogCapture log;
    EXPECT_EQ(sections_of(get("/api/tones_json", "tonefile=enc.cfg&key=" + key)),
              ojson::object());
    EXPECT_TRUE(log.has(message)) << key;
  }
}

TEST_F(ToneRoutes, EncryptionPadsOnlyToWholeBlocks) {
  for (const auto& [option, size] : std::vector<std::pair<std::string, std::size_t>>{
           {"xy", 16}, {"x", 16}, {"xyz", 24}}) {
    IniDocument doc;
    doc.add_section("Tone1");
    doc.set("Tone1", option, "1");
    const std::string path = dir_.file("pad.cfg");
    ASSERT_TRUE(web::write_encrypted_tones_file(doc, path, "abcdefgh"));
    const std::string plain = des_ecb_decrypt(read_file(path), "abcdefgh");
    EXPECT_EQ(plain.size(), size);
    EXPECT_EQ(plain.substr(0, doc.serialise().size()), doc.serialise());
    // The search starts right behind the text and finds nothing if only semicolons follow. It also
    // finds nothing when there is no padding at all, which is right for the 16-byte case.
    EXPECT_EQ(plain.find_first_not_of(';', doc.serialise().size()), std::string::npos);
  }
}

TEST_F(ToneRoutes, GetReadsTheToneFileAndWhetherAnApiKeyIsSet) {
  update_settings([](Settings& s) { s.cvn_api_key = "KEY"; });
  EXPECT_EQ(nlohmann::json::parse(get("/api/tones_json").body),
            nlohmann::json::array({"{}", web::PASSWORD_PLACEHOLDER}));  // no file yet; never the key
  // Shows that the reader lowers option names but does not expand references: atone comes back as
  // %(x)s and not as the 5 that x holds.
  write_file(dir_.file("tones.cfg"), "[Tone1]\nAtone = %(x)s\nx = 5\n");
  // Compares the raw body, which pins down the escaping of the inner JSON text and the order of
  // the options, details that parsing would hide.
  EXPECT_EQ(get("/api/tones_json").body,
            R"(["{\"Tone1\":{\"atone\":\"%(x)s\",\"x\":\"5\"}}","********"])");
  update_settings([](Settings& s) { s.cvn_api_key = ""; });
  EXPECT_EQ(nlohmann::json::parse(get("/api/tones_json").body)[1], "");

  // %2F is the encoded slash, so this asks for ../tones.cfg, a file outside the working folder.
  EXPECT_EQ(get("/api/tones_json", "tonefile=..%2Ftones.cfg").status, 400);
  // A file that does not parse names the line at fault; bytes that are no text (a file saved
  // with a key, opened without it) say so too.
  write_file(dir_.file("tones.cfg"), "[Tone1]\natone = 1\n[Tone1\n");
  // The fault is the unclosed header in the third line, and the message counts lines from 1.
  // is_text is true here because the content is readable text with a syntax error.
  HttpResponse r = get("/api/tones_json");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(nlohmann::json::parse(r.body),
            nlohmann::json({{"error", "Unreadable tone file"},
                            {"message", "tones.cfg, line 3: section header without ']': '[Tone1'"},
                            {"is_text", true}}));
  // The bytes ff and fe cannot occur in UTF-8, so this stands for a file that is not text at all.
  // The status is the same 422 as for a syntax error, and is_text is what separates the two.
  write_file(dir_.file("tones.cfg"), std::string("[Tone1]\n\xff\xfe\x01\n"));
  r = get("/api/tones_json");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(nlohmann::json::parse(r.body)["is_text"], false);
}

}  // namespace
}  // namespace halvora
