// Choosing the configured input or output device from a device list.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio_input/devices.hpp"
#include "core/logging.hpp"
#include "support/test_files.hpp"

namespace halvora {
namespace {

// All tests of the suite write to one log in a temporary directory, and the expectations on
// messages and levels read it back from the file.
class DeviceResolver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An optional lets the directory be made when the suite starts and be dropped when it ends,
    // instead of at program exit.
    log_dir_.emplace("resolver");
    setup_logging_in(log_dir_->path().string(), "DEBUG");
  }
  static void TearDownTestSuite() { log_dir_.reset(); }
  // The last log line holding `message`, or empty.
  static std::string log_line(const std::string& message) {
    std::string found;
    // Reads the whole file on each call and keeps overwriting the result, so a message logged
    // several times gives its latest line.
    for (const std::string& line : test::read_lines(log_dir_->file("Halvora.log"))) {
      if (line.find(message) != std::string::npos) found = line;
    }
    return found;
  }
  static inline std::optional<test::TempDir> log_dir_;
};

// One device list with a configured name and index, and what must be chosen and logged. The level
// defaults to INFO, so only the fallback to the first device has to name another.
struct ResolverCase {
  const char* what;
  std::vector<DeviceRecord> devices;
  std::string name;
  std::optional<int> index;
  int expected_index;
  std::string expected_name;
  bool expected_updated;
  std::string expected_log;
  std::string expected_level = "INFO";
};

DeviceRecord dev(int id, const std::string& name) { return {id, name, std::nullopt, std::nullopt}; }

// Each case fails the earlier rules on purpose to reach the one it describes. The updated flag is
// false whenever the name was found, even at another index (configured 7, found at 0), and true
// for every other way of choosing.
TEST_F(DeviceResolver, ChoosesByNameThenIndexThenDefaultThenFirst) {
  const std::vector<ResolverCase> cases = {
      {"duplicate names: the configured index breaks the tie",
       {dev(0, "USB Mic"), dev(3, "USB Mic"), dev(5, "pulse - default")}, "USB Mic", 3, 3,
       "USB Mic", false, "Found input device by name: 'USB Mic' at index 3"},
      {"duplicate names, no index match: the first",
       {dev(0, "USB Mic"), dev(3, "USB Mic")}, "USB Mic", 7, 0, "USB Mic", false,
       "Found input device by name: 'USB Mic' at index 0"},
      {"PulseAudio entries share an id and differ by name",
       {dev(2, "pulse - default"), dev(2, "pulse - mic"), dev(2, "pulse - line")}, "pulse - mic",
       2, 2, "pulse - mic", false, "Found input device by name: 'pulse - mic' at index 2"},
      {"name gone, index still there",
       {dev(0, "HDA Intel"), dev(1, "pulse - default")}, "Old Card", 0, 0, "HDA Intel", true,
       "Found input device by index: 0 ('HDA Intel')"},
      {"no name, index given", {dev(0, "HDA Intel"), dev(4, "USB Mic")}, "", 4, 4, "USB Mic",
       true, "Found input device by index: 4 ('USB Mic')"},
      {"neither matches: the first record naming pulse or default",
       {dev(0, "HDA Intel"), dev(1, "pulse - default"), dev(2, "Default Device")}, "Old Card",
       9, 1, "pulse - default", true,
       "Using default input device: 'pulse - default' at index 1"},
      {"'default' in any letter case",
       {dev(0, "HDA Intel"), dev(6, "System DEFAULT out")}, "", std::nullopt, 6,
       "System DEFAULT out", true, "Using default input device: 'System DEFAULT out' at index 6"},
      {"'pulse' only in lower case; otherwise the first, with a warning",
       {dev(2, "HDA Intel"), dev(3, "PulseAudio Bridge")}, "Old Card", 9, 2, "HDA Intel", true,
       "Using first available input device: 'HDA Intel' at index 2", "WARNING"},
  };
  for (const ResolverCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ResolvedDevice r = resolve_device(c.devices, c.name, c.index, "input");
    EXPECT_EQ(r.index, c.expected_index);
    EXPECT_EQ(r.name, c.expected_name);
    EXPECT_EQ(r.config_updated, c.expected_updated);
  }
  // The expected messages differ from case to case, so the log can be searched after all devices
  // have been resolved.
  for (const ResolverCase& c : cases) {
    // Checks level and source file as they stand in the log line, between dashes.
    EXPECT_NE(log_line(c.expected_log).find(" - " + c.expected_level + " - devices.cpp:"),
              std::string::npos)
        << c.expected_log;
  }
}

// A named card that is gone needs the admin; a computer without any card that was never told to
// use one does not.
TEST_F(DeviceResolver, EmptyListThrowsAndLogsAnErrorOnlyForANamedDevice) {
  // Both passes log the same message; since log_line returns the last one, each pass sees its own
  // level.
  for (const auto& [name, level] : {std::pair<std::string, std::string>{"USB Mic", "ERROR"}, {"", "INFO"}}) {
    try {
      resolve_device({}, name, std::nullopt, "output");
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "No output devices found");
    }
    EXPECT_NE(log_line("Error getting output device: No output devices found").find(" - " + level + " - "),
              std::string::npos)
        << name;
  }
}

TEST_F(DeviceResolver, InputTypeSearchesInputsAndEveryOtherTypeOutputs) {
  // Neither list has a device with id 0 or a name with pulse or default, so each lookup falls
  // through to the first entry, which tells the two lists apart.
  set_device_lists({dev(1, "Line In")}, {dev(7, "Speakers")});
  EXPECT_EQ(get_configured_audio_device_index("", 0, "input").name, "Line In");
  EXPECT_EQ(get_configured_audio_device_index("", 0, "output").name, "Speakers");
  EXPECT_EQ(get_configured_audio_device_index("", 0, "playback").name, "Speakers");
  // With both lists empty even a name and an index that fitted before must throw.
  set_device_lists({}, {});
  EXPECT_THROW(get_configured_audio_device_index("Line In", 1, "input"), std::runtime_error);
}

}  // namespace
}  // namespace halvora
