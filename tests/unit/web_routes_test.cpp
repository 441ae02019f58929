// The GUI's JSON routes for logs, recordings, alert status, squelch and automatic threshold,
// driven through the route table without a server.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio_input/capture_stream.hpp"
#include "audio_input/devices.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"
#include "web/audio_routes.hpp"
#include "web/http_server.hpp"
#include "web/level_routes.hpp"
#include "web/log_routes.hpp"
#include "web/status_routes.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using web::HttpRequest;
using web::HttpResponse;

// An unknown path is reported here through `found`, so a route that was never registered can't
// pass for a handler's own 404. The check is non-fatal: the caller still gets the response and
// goes on with its own checks.
HttpResponse call(const std::string& method, const std::string& path, const std::string& query = "",
                  const std::string& body = "") {
  HttpRequest request;
  request.method = method;
  request.path = path;
  request.query = query;
  request.body = body;
  bool found = false;
  HttpResponse response = web::dispatch_route(request, &found);
  EXPECT_TRUE(found) << method << " " << path;
  return response;
}

// Throws on a body that is not valid JSON, which fails the test that called it. Don't use it on
// raw bodies such as a successful download.
json body_of(const HttpResponse& r) { return json::parse(r.body); }

// Compares names exactly, including case, and returns the first match. An absent header and one
// with an empty value both give "".
std::string header(const HttpResponse& r, const std::string& name) {
  for (const auto& [key, value] : r.headers)
    if (key == name) return value;
  return "";
}

// Runs once per test from the fixtures and the status test, so the register functions have to
// accept being called repeatedly in one process. The test route is not among them; its test
// registers it separately.
void register_all() {
  web::register_log_routes();
  web::register_audio_routes();
  web::register_status_routes();
  web::register_level_routes();
}

// ---- log routes ------------------------------------------------------------------------------

// A log folder of its own (without the logger writing into it), with:
//   Halvora.log (newest), log_manual.txt, Halvora.log.2026-12-01 (oldest), heartbeat.log,
//   notes.csv, Halvora.lock, a sub-folder and a link to a file outside the folder.
class WebRoutesLogs : public ::testing::Test {
 protected:
  // Reads the current log folder before changing it, and switches to the new one only once it is
  // completely filled.
  void SetUp() override {
    register_all();
    saved_dir_ = logfiles_dir();
    fs::create_directories(logs_);
    // A folder whose name starts like a rotated log file: listing and reading both have to look at
    // the kind of entry and not just at its name.
    fs::create_directories(logs_ / "Halvora.log.d");
    test::write_file(logs_ / "Halvora.log", "today\n");
    test::write_file(logs_ / "log_manual.txt", "manual\n");
    test::write_file(logs_ / "Halvora.log.2026-12-01", "yesterday\n");
    test::write_file(logs_ / "heartbeat.log", "beat\n");
    test::write_file(logs_ / "notes.csv", "a,b\n");
    test::write_file(logs_ / "Halvora.lock", "");
    // The bytes FF and FE can't occur in valid UTF-8. The text route has to replace them, because
    // JSON strings must be valid Unicode, while the download has to send them unchanged.
    test::write_file(logs_ / "bad_utf8.log", std::string("ok \xff\xfe end"));
    // Lies one level above the log folder, so it is the real target of both the "../secret.cfg"
    // request and link.log. If either got through, the answer would be "password" and not an
    // error.
    test::write_file(dir_.file("secret.cfg"), "password\n");
    fs::create_symlink(dir_.file("secret.cfg"), logs_ / "link.log");
    // Set after all the writes, since writing a file renews its time. Halvora.log was written
    // first, so without these fixed times it would not come out as the newest.
    test::set_mtime((logs_ / "Halvora.log").string(), 3000);
    test::set_mtime((logs_ / "log_manual.txt").string(), 2000);
    test::set_mtime((logs_ / "Halvora.log.2026-12-01").string(), 1000);
    set_current_logfiles_dir(logs_.string());
  }
  // The log folder is process-wide state and would otherwise still point into this test's
  // temporary folder when the next test runs.
  void TearDown() override { set_current_logfiles_dir(saved_dir_); }

  test::TempDir dir_{"web-logs"};
  // Built from `dir_`, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path logs_ = dir_.path() / "logfiles";
  std::string saved_dir_;
};

TEST_F(WebRoutesLogs, ListsLogFilesNewestFirst) {
  const HttpResponse r = call("GET", "/api/log_files");
  ASSERT_EQ(r.status, 200);
  const json list = body_of(r);
  // Fatal, because the lines below index a const array, and reading past the end of one is
  // undefined. The three expected entries leave out heartbeat.log and bad_utf8.log too, although
  // both can be read by name.
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["name"], "Halvora.log");
  EXPECT_EQ(list[1]["name"], "log_manual.txt");
  EXPECT_EQ(list[2]["name"], "Halvora.log.2026-12-01");
  // "today" and its newline make 6 bytes.
  EXPECT_EQ(list[0]["size"], 6);
  EXPECT_DOUBLE_EQ(list[0]["modified"].get<double>(), 3000.0);
  // JSON numbers compare equal across types, and get<double>() also accepts an integer, so only
  // this check shows that the time is sent as a floating-point number even when it is a whole
  // second.
  EXPECT_TRUE(list[2]["modified"].is_number_float());

  // A missing log folder is a server error and not an empty list. Only the start of the message is
  // compared, by searching for it at position 0 alone.
  set_current_logfiles_dir(dir_.file("no-such-folder"));
  const HttpResponse missing = call("GET", "/api/log_files");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(body_of(missing)["error"].get<std::string>().rfind("Error listing log files: ", 0), 0u);
}

struct LogFileCase {
  const char* query;
  int status;
  std::string text;  // the JSON string of /api/log_file; "error" of the download
};

TEST_F(WebRoutesLogs, ReadsAndDownloadsOneLogFile) {
  // Names are percent-encoded as in a real query: %2F is a slash, %5C a backslash, and %0D%0A a
  // line break that would otherwise end up inside the download's header. Names that could leave
  // the folder or break the header get 400. A folder, a missing file and a link all get the same
  // 404, so the answer doesn't tell them apart.
  const std::vector<LogFileCase> cases = {
      {"", 400, "No file specified"},
      {"name=", 400, "No file specified"},
      {"name=..%2Fsecret.cfg", 400, "Invalid filename"},
      {"name=%2Fetc%2Fpasswd", 400, "Invalid filename"},
      {"name=..", 400, "Invalid filename"},
      {"name=.", 400, "Invalid filename"},
      {"name=logs%5Cheartbeat.log", 400, "Invalid filename"},
      {"name=heartbeat.log%0D%0AX-Injected%3A%201", 400, "Invalid filename"},
      {"name=Halvora.log.d", 404, "Log file not found"},
      {"name=missing.log", 404, "Log file not found"},
      {"name=link.log", 404, "Log file not found"},
      {"name=heartbeat.log", 200, "beat\n"},
      {"name=Halvora.log", 200, "today\n"},
      {"name=bad_utf8.log", 200, "ok \xEF\xBF\xBD\xEF\xBF\xBD end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const HttpResponse text = call("GET", "/api/log_file", c.query);
    EXPECT_EQ(text.status, c.status);
    // This route sends file text and error text alike as a bare JSON string, so a client can tell
    // them apart only by the status. In the bad_utf8.log case each invalid byte becomes one
    // replacement character (EF BF BD).
    EXPECT_EQ(body_of(text), json(c.text));

    const HttpResponse download = call("GET", "/api/log_file_download", c.query);
    EXPECT_EQ(download.status, c.status);
    if (c.status == 200) {
      // Adding 5 skips "name=" and leaves the file name. That works only because the names in the
      // 200 cases contain nothing percent-encoded.
      EXPECT_EQ(download.body, test::read_file(logs_ / (c.query + 5)));
      EXPECT_EQ(header(download, "Content-Disposition"),
                std::string("attachment; filename=\"") + (c.query + 5) + "\"");
    } else {
      EXPECT_EQ(body_of(download), json({{"error", c.text}}));
    }
  }
}

TEST_F(WebRoutesLogs, SendsTheActiveLogFile) {
  test::TempDir active("web-active-log");
  // Sends the logger to a second folder. The fixture's own Halvora.log holds only "today", so
  // finding the marker shows that the route reads the file the logger writes to.
  setup_logging_in(active.path().string(), "DEBUG");
  HLV_INFO("Marker line for the log view");
  const HttpResponse r = call("GET", "/api/log_data");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(body_of(r).get<std::string>().find("Marker line for the log view"), std::string::npos);

  // The logger is still set up for this file, so the route must report a missing file here, which
  // is a different answer from having no log file at all.
  fs::remove(active.path() / "Halvora.log");
  EXPECT_EQ(body_of(call("GET", "/api/log_data")), json("Log file not found"));

  // Gives the third answer, and also moves the logger off the temporary folder before `active` is
  // destroyed.
  setup_console_logging("INFO");
  EXPECT_EQ(body_of(call("GET", "/api/log_data")), json("No log file handler found"));
}

// ---- recordings --------------------------------------------------------------------------------

// The audio folder beside the log folder, which is also the working directory's "audio" here.
class WebRoutesAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    register_all();
    saved_dir_ = logfiles_dir();
    saved_cwd_ = fs::current_path();
    fs::create_directories(dir_.path() / "logfiles");
    fs::create_directories(audio_ / "sub");
    test::write_file(audio_ / "Engine_7_2026_12_15_04_00_00.mp3", "ID3");
    test::write_file(audio_ / "Engine_7_2026_12_15_04_00_00.wav", "RIFF");
    test::write_file(dir_.file("config.cfg"), "secret");
    fs::create_symlink(dir_.file("config.cfg"), audio_ / "link.mp3");
    set_current_logfiles_dir(dir_.file("logfiles"));
    fs::current_path(dir_.path());
  }
  // Leaves the temporary folder before the fixture is destroyed. A working directory that has been
  // deleted would make fs::current_path() throw in later tests.
  void TearDown() override {
    fs::current_path(saved_cwd_);
    set_current_logfiles_dir(saved_dir_);
  }

  test::TempDir dir_{"web-audio"};
  fs::path audio_ = dir_.path() / "audio";
  std::string saved_dir_;
  fs::path saved_cwd_;
};

struct AudioCase {
  const char* path;
  int status;
  std::string error;  // empty: the file is served
};

TEST_F(WebRoutesAudio, ServesOneRecording) {
  // Paths with a backslash or ".." are refused by their form with 400, whether or not such a file
  // exists. A plain name that leads to a folder, a link or nothing gets 404.
  const std::vector<AudioCase> cases = {
      {"/audio/Engine_7_2026_12_15_04_00_00.mp3", 200, ""},
      {"/audio/Engine_7_2026_12_15_04_00_00.wav", 200, ""},
      {"/audio/sub\\Engine_7_2026_12_15_04_00_00.mp3", 400, "Invalid filename"},
      {"/audio/../config.cfg", 400, "Invalid filename"},
      {"/audio/..\\config.cfg", 400, "Invalid filename"},
      {"/audio/..", 400, "Invalid filename"},
      {"/audio/sub", 404, "Audio file not found"},
      {"/audio/missing.mp3", 404, "Audio file not found"},
      {"/audio/link.mp3", 404, "Audio file not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpResponse r = call("GET", c.path);
    EXPECT_EQ(r.status, c.status);
    if (c.error.empty()) {
      // A served recording is passed on as a path, not as a body. Adding 7 skips "/audio/".
      EXPECT_EQ(fs::path(r.file_path), audio_ / (c.path + 7));
    } else {
      EXPECT_TRUE(r.file_path.empty());
      EXPECT_EQ(body_of(r), json({{"error", c.error}}));
    }
  }
  // The bare prefix reaches no file (the server does not even route it here).
  HttpRequest bare;
  bare.method = "GET";
  bare.path = "/audio/";
  EXPECT_EQ(body_of(web::audio_files(bare)), json({{"error", "Audio file not found"}}));
}

TEST_F(WebRoutesAudio, ListsTheRecordingsFolderAsJsonInAString) {
  // The body is a JSON string whose content is itself a JSON array, so it has to be parsed twice.
  const json outer = body_of(call("GET", "/api/audio_files"));
  ASSERT_TRUE(outer.is_string());
  const json names = json::parse(outer.get<std::string>());
  // Compared as a set because directory order is unspecified. The list is not filtered: link.mp3
  // and sub appear here although the serving route answers both with 404.
  EXPECT_EQ(names.get<std::set<std::string>>(),
            (std::set<std::string>{"Engine_7_2026_12_15_04_00_00.mp3",
                                   "Engine_7_2026_12_15_04_00_00.wav", "link.mp3", "sub"}));

  // Unlike the log list, a missing folder here gives an empty list, still wrapped in a string.
  fs::remove_all(audio_);
  EXPECT_EQ(body_of(call("GET", "/api/audio_files")), json("[]"));
}

// ---- alert status ------------------------------------------------------------------------------

struct AlertStatusCase {
  const char* what;
  web::ActiveAlertsProvider provider;
  json expected;
};

TEST(WebRoutesStatus, ReportsActiveAlerts) {
  register_all();
  const std::vector<AlertStatusCase> cases = {
      {"no reader yet",
       nullptr,
       {{"has_active_alerts", false},
        {"active_count", 0},
        {"alert_descriptions", json::array()},
        {"message", "No active alerts. Audio device settings are available."}}},
      {"two alerts, three pager groups",
       [] {
         // One inner list per alert, holding its pager groups. The count is that of the outer list
         // (2), while the descriptions are all inner lists joined in order (3).
         return web::ActiveAlertsSummary{{"Engine 7"}, {"Medic 2", "Rescue 1"}};
       },
       {{"has_active_alerts", true},
        {"active_count", 2},
        {"alert_descriptions", {"Engine 7", "Medic 2", "Rescue 1"}},
        {"message",
         "2 alert(s) active. Audio device settings are disabled to prevent disrupting "
         "recordings."}}},
      {"unreadable list",
       []() -> web::ActiveAlertsSummary { throw std::runtime_error("busy"); },
       {{"has_active_alerts", false},
        {"active_count", 0},
        {"alert_descriptions", json::array()},
        {"message", "Alert status unknown."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each case, so the error line of one case can't be found in another. The
    // check below works both ways: the line must appear for the throwing provider and must be
    // absent for the others.
    test::LogCapture log;
    web::set_active_alerts_provider(c.provider);
    const HttpResponse r = call("GET", "/api/alert_status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), c.expected);
    EXPECT_EQ(log.has("Error getting alert status: busy"),
              std::string(c.what) == "unreadable list");
  }
  // The provider is process-wide and no fixture restores it here.
  web::set_active_alerts_provider(nullptr);
}

// ---- test route --------------------------------------------------------------------------------

struct TestRouteCase {
  const char* body;
  int status;
  const char* logged;  // the debug line, or nullptr
};

TEST(WebRoutesTest, LogsTheTestData) {
  web::register_basic_routes();
  // An object without "data" is still accepted. Text that isn't JSON and valid JSON that isn't an
  // object are both refused.
  const std::vector<TestRouteCase> cases = {
      {R"({"data": "hello"})", 200, "Test function received data: hello"},
      {R"({"other": 1})", 200, nullptr},
      {"data=hello", 400, nullptr},
      {R"("hello")", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    test::LogCapture log;
    const HttpResponse r = call("POST", "/api/test", "", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(body_of(r), json({{"status", "success"}}));
    }
    if (c.logged) {
      EXPECT_TRUE(log.has(c.logged));
    }
  }
}

// ---- squelch and automatic threshold -----------------------------------------------------------

class WebRoutesLevel : public ::testing::Test {
 protected:
  void SetUp() override {
    register_all();
    saved_settings_ = current_settings();
    saved_path_ = settings_file_path();
    saved_inputs_ = input_devices();
    saved_outputs_ = output_devices();
    saved_network_ = network_mode();
    test::write_file(path_,
                     "[Section1]\naudio_threshold = 10\ntone_offset = 0\nmp3_bitrate = 32k\n");
    set_settings_file_path(path_);
    // Loads the file just written, so memory and file start out with the same threshold of 10.
    replace_settings(read_settings_file(path_));
    set_device_lists(
        {{0, "pulse - default", "", std::nullopt}, {2, "USB Mic", std::nullopt, std::nullopt}},
        {{1, "Speakers", std::nullopt, std::nullopt}});
  }
  void TearDown() override {
    // There is no earlier source to restore, so it is cleared. The network mode below is changed
    // by the squelch query test, not by SetUp.
    web::set_auto_threshold_source(nullptr);
    set_network_mode(saved_network_);
    set_device_lists(saved_inputs_, saved_outputs_);
    set_settings_file_path(saved_path_);
    replace_settings(saved_settings_);
  }

  test::TempDir dir_{"web-level"};
  std::string path_ = dir_.file("config.cfg");
  Settings saved_settings_;
  std::string saved_path_;
  std::vector<DeviceRecord> saved_inputs_, saved_outputs_;
  bool saved_network_ = false;
};

struct SquelchQueryCase {
  const char* what;
  bool automatic;
  std::optional<int> auto_threshold;
  bool network;
  // An empty name is expected as null in the JSON and as "None" in the log.
  std::string input_name, output_name;
  std::vector<DeviceRecord> inputs;  // empty: the fixture's
  json expected;
};

TEST_F(WebRoutesLevel, SquelchQueryReportsLevelAndDevices) {
  // The two network inputs come first, even when network mode is off.
  const json all_inputs = {"UDP Audio Input", "RTP via UDP", "pulse - default", "USB Mic"};
  // The expected array is read by position: level, inputs, outputs, chosen input, chosen output,
  // automatic switch, with the level and the switch as strings. The source's 76 counts only with
  // the switch on; with no value from the source the level falls back to the fixed 500 while the
  // switch still reads "True". In network mode a sound card's name is reported as "UDP Audio
  // Input". An RTP entry already in the device list is not added a second time.
  const std::vector<SquelchQueryCase> cases = {
      {"fixed",
       false,
       76,
       false,
       "USB Mic",
       "Speakers",
       {},
       {"500", all_inputs, {"Speakers"}, "USB Mic", "Speakers", "False"}},
      {"automatic",
       true,
       76,
       false,
       "USB Mic",
       "Speakers",
       {},
       {"76", all_inputs, {"Speakers"}, "USB Mic", "Speakers", "True"}},
      {"automatic, no floor yet",
       true,
       std::nullopt,
       false,
       "USB Mic",
       "Speakers",
       {},
       {"500", all_inputs, {"Speakers"}, "USB Mic", "Speakers", "True"}},
      {"network, RTP chosen",
       false,
       std::nullopt,
       true,
       "RTP via UDP",
       "Speakers",
       {},
       {"500", all_inputs, {"Speakers"}, "RTP via UDP", "Speakers", "False"}},
      {"network, sound card named",
       false,
       std::nullopt,
       true,
       "USB Mic",
       "Speakers",
       {},
       {"500", all_inputs, {"Speakers"}, "UDP Audio Input", "Speakers", "False"}},
      {"no names",
       false,
       std::nullopt,
       false,
       "",
       "",
       {},
       {"500", all_inputs, {"Speakers"}, nullptr, nullptr, "False"}},
      {"RTP already listed",
       false,
       std::nullopt,
       false,
       "USB Mic",
       "Speakers",
       {{0, "RTP via UDP", std::nullopt, std::nullopt}, {2, "USB Mic", std::nullopt, std::nullopt}},
       {"500",
        {"UDP Audio Input", "RTP via UDP", "USB Mic"},
        {"Speakers"},
        "USB Mic",
        "Speakers",
        "False"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    update_settings([&](Settings& s) {
      s.audio_threshold = 500;
      s.auto_threshold_enabled = c.automatic;
      s.input_device_name = c.input_name;
      s.output_device_name = c.output_name;
    });
    set_network_mode(c.network);
    // The lists stay replaced for the cases that follow, so a case with its own inputs belongs at
    // the end of the table.
    if (!c.inputs.empty()) set_device_lists(c.inputs, output_devices());
    const std::optional<int> threshold = c.auto_threshold;
    // Captures a copy, because the source stays installed until TearDown, when `cases` no longer
    // exists.
    web::set_auto_threshold_source([threshold](const Settings&) { return threshold; });
    test::LogCapture log;
    const HttpResponse r = call("GET", "/api/squelch_level");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), c.expected);
    EXPECT_EQ(web::last_squelch_level(), c.expected[0].get<std::string>());
    EXPECT_TRUE(log.has("Input device name: " + (c.input_name.empty() ? "None" : c.input_name)));
    EXPECT_TRUE(log.has("Serving device lists: " + std::to_string(c.expected[1].size()) +
                        " input, 1 output"));
  }
}

struct SquelchSetCase {
  const char* body;
  bool automatic;
  int status;
  int threshold_after;  // in memory and in the settings file
};

TEST_F(WebRoutesLevel, SquelchSettingStoresTheFixedThreshold) {
  // With the automatic threshold on, the request succeeds but the fixed value stays at 10.
  // Fractions are rounded, so 12.6 gives 13, and negative values are accepted. A number in quotes
  // is refused, and so is 1e12, which doesn't fit a 32-bit int.
  const std::vector<SquelchSetCase> cases = {
      {R"({"value": 500})", false, 200, 500},
      {R"({"value": 500})", true, 200, 10},
      {R"({"value": -3})", false, 200, -3},
      {R"({"value": 12.6})", false, 200, 13},
      {R"({"value": "500"})", false, 400, 10},
      {R"({})", false, 400, 10},
      {R"([500])", false, 400, 10},
      {R"({"value": 1e12})", false, 400, 10},
      {"value=500", false, 400, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Memory and file are both put back to 10 for each case. Otherwise the 13 stored by the 12.6
    // case would still be there when the refused "500" expects 10.
    update_settings([&](Settings& s) {
      s.audio_threshold = 10;
      s.auto_threshold_enabled = c.automatic;
    });
    test::write_file(path_,
                     "[Section1]\naudio_threshold = 10\ntone_offset = 0\nmp3_bitrate = 32k\n");
    const HttpResponse r = call("POST", "/api/squelch_level", "", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(body_of(r), json({{"status", "success"}}));
    }
    EXPECT_EQ(current_settings().audio_threshold, c.threshold_after);
    EXPECT_EQ(read_settings_file(path_).audio_threshold, c.threshold_after);
  }
}

struct AutoSwitchCase {
  const char* body;
  int status;
  bool enabled_after;
};

TEST_F(WebRoutesLevel, AutomaticThresholdSwitch) {
  // Any JSON value is taken as on or off: zero, null, an empty string and a missing key mean off,
  // while any non-empty string means on, even "false". The second case also shows that "off" is
  // written out, since the first one left the file with the switch on.
  const std::vector<AutoSwitchCase> cases = {
      {R"({"enabled": true})", 200, true},
      {R"({"enabled": false})", 200, false},
      {R"({"enabled": 1})", 200, true},
      {R"({"enabled": 0})", 200, false},
      {R"({"enabled": "yes"})", 200, true},
      {R"({"enabled": ""})", 200, false},
      {R"({"enabled": "false"})", 200, true},
      {R"({"enabled": null})", 200, false},
      {R"({})", 200, false},
      {"enabled", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Resets memory only; the file keeps what the previous case stored.
    update_settings([](Settings& s) { s.auto_threshold_enabled = false; });
    const HttpResponse r = call("POST", "/api/auto_threshold_enabled", "", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(body_of(r), json({{"status", "success"}, {"enabled", c.enabled_after}}));
      EXPECT_EQ(read_settings_file(path_).auto_threshold_enabled, c.enabled_after);
    }
    // Read back after refused requests too, which must leave the switch off.
    EXPECT_EQ(body_of(call("GET", "/api/auto_threshold_enabled")),
              json({{"enabled", c.enabled_after}}));
  }
}

}  // namespace
}  // namespace halvora
