// Device discovery and the capture stream against a real PulseAudio daemon with null sinks:
// tones are played into a sink with paplay and captured through PortAudio's "pulse" device.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "audio_input/capture_stream.hpp"
#include "audio_input/devices.hpp"
#include "audio_input/pulse_client.hpp"
#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "support/signal_generator.hpp"
#include "support/pulse_server.hpp"

namespace halvora {
namespace {

using Clock = std::chrono::steady_clock;
using test::PulseServer;
using test::ScopedEnv;

// At this rate a block of 2048 samples lasts about 0.19 seconds.
constexpr int RATE = 11025;
constexpr int CHUNK = 2048;
// The peak expected from the test tones, which sox writes at half volume: 0.5 * 32768.
constexpr int HALF_SCALE = 16384;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// mkdtemp replaces the X characters in the string's own buffer, so the returned text is the real
// folder name. The caller has to remove the folder.
std::string make_temp_dir(const char* tag) {
  std::string pattern = std::string("/tmp/halvora-") + tag + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The program's log, written to a folder of the test's own.
class TestLog {
 public:
  // dir_ is created in the initialiser, so the folder exists by the time logging is directed into
  // it.
  explicit TestLog(const char* tag) : dir_(make_temp_dir(tag)) { setup_logging_in(dir_, "DEBUG"); }
  ~TestLog() {
    // The error code form keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Reads the file afresh on each call, so it sees what was logged up to that moment; a missing
  // file gives an empty text.
  std::string text() const {
    std::ifstream in(std::filesystem::path(dir_) / "Halvora.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Counts occurrences of a piece of text rather than whole lines, so a message's fixed beginning
  // is enough to find it.
  int count(const std::string& message) const {
    const std::string t = text();
    int n = 0;
    for (auto at = t.find(message); at != std::string::npos; at = t.find(message, at + 1)) ++n;
    return n;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

using signal::ToneStats;
// The frequency is worked out for RATE, so blocks captured at another rate would be measured
// wrongly.
ToneStats analyse(const std::vector<int16_t>& block) { return signal::tone_stats(block, RATE); }

// Reads blocks until the tone has arrived, then returns the next block (entirely within it).
std::optional<std::vector<int16_t>> block_after_onset(const std::string& channel,
                                                      double timeout_seconds = 30) {
  const auto start = Clock::now();
  while (seconds_since(start) < timeout_seconds) {
    // A quarter of full scale, 8192, separates the tone from silence. The block that passes may
    // begin before the tone does, so it is dropped and the following one returned. The timeout is
    // checked only between reads.
    if (analyse(record(0.2, channel)).peak > HALF_SCALE / 2) return record(0.2, channel);
  }
  return std::nullopt;
}

// Also true for an empty block, which is why the callers check the size as well.
bool all_zero(const std::vector<int16_t>& block) {
  return std::all_of(block.begin(), block.end(), [](int16_t s) { return s == 0; });
}

// Collects the live events the capture sends.
class EventRecorder {
 public:
  // The sink holds a pointer to this object and may be called from another thread than the test's;
  // hence the mutex, and hence the destructor, which removes the sink before the object goes away.
  EventRecorder() {
    set_event_sink([this](const std::string& name, const nlohmann::json& data) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Other events are ignored, so the first stored message is the first status line sent.
      if (name == "status_line") messages_.push_back(data.at("message").get<std::string>());
    });
  }
  ~EventRecorder() { set_event_sink({}); }
  std::vector<std::string> status_lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

// paplay of one file into one sink, for the lifetime of the object.
class Player {
 public:
  Player(const PulseServer& server, const std::string& sink, const std::string& file)
      : pid_(server.spawn({"paplay", "-d", sink, file})) {}
  ~Player() { test::stop_process(pid_); }
  // A copy would hold the same process id, and both destructors would try to stop it.
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

 private:
  pid_t pid_;
};

// The result points into the list passed in, so the list must outlive it; that is why the tests
// keep their own copies of the device lists. Gives null when no name matches.
const DeviceRecord* find_device(const std::vector<DeviceRecord>& list, const std::string& name) {
  const auto it = std::find_if(list.begin(), list.end(),
                               [&](const DeviceRecord& d) { return d.name == name; });
  return it == list.end() ? nullptr : &*it;
}

// A settings file holding only the required keys; write_config adds the others.
std::string make_settings_file(const std::string& dir) {
  const std::string path = dir + "/config.cfg";
  // The stream is a temporary that is flushed and closed at the end of this statement, before the
  // path is handed on.
  std::ofstream(path) << "[Section1]\naudio_threshold = 10\ntone_offset = 0\nmp3_bitrate = 32k\n";
  set_settings_file_path(path);
  return path;
}

// Gives an empty text when the file cannot be read.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---------------------------------------------------------------------------------------------
// With a PulseAudio daemon: a null sink "station_sink" (default sink; its monitor is the
// default source) and a second one, "booth", whose description contains "Monitor".

class CaptureStream : public ::testing::Test {
 protected:
  // One daemon and one log serve the whole suite. The sinks must exist before setup_audio_devices
  // runs, because its scan turns them into device entries. A failed ASSERT here leaves only this
  // function, so SetUp checks the result again.
  static void SetUpTestSuite() {
    // Settings and their file path belong to the whole process and are changed by each test, so
    // they are kept for TearDownTestSuite.
    saved_settings_ = current_settings();
    saved_settings_path_ = settings_file_path();
    log_ = new TestLog("capture");
    server_ = new PulseServer();
    load_booth_sink();
    const std::string& d = server_->dir();
    // Forty seconds of tone outlast the 30 seconds block_after_onset waits by default, so the file
    // does not run out while a test is still listening.
    ASSERT_EQ(server_->run("sox -n -r 44100 -c 1 -b 16 " + d + "/tone1000.wav synth 40 sine 1000 vol 0.5"), 0);
    // Two sine arguments with two channels give each channel its own pitch: 700 Hz left and 1500
    // Hz right.
    ASSERT_EQ(server_->run("sox -n -r 44100 -c 2 -b 16 " + d +
                           "/stereo.wav synth 40 sine 700 sine 1500 vol 0.5"),
              0);
    set_network_mode(false);
    device_refresh_in_progress = false;
    setup_audio_devices();
  }
  static void TearDownTestSuite() {
    // Audio is shut down while the daemon still runs, and the log outlives both of them.
    terminate_audio();
    set_device_lists({}, {});
    set_network_mode(false);
    delete server_;
    server_ = nullptr;
    delete log_;
    replace_settings(saved_settings_);
    set_settings_file_path(saved_settings_path_);
  }

  // Also called after the daemon has been restarted, because a module loaded at run time is gone
  // with the process that held it.
  static void load_booth_sink() {
    ASSERT_EQ(server_->run("pactl load-module module-null-sink sink_name=booth "
                           "sink_properties=device.description=Booth_Monitor"),
              0);
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "no PulseAudio daemon";
    const std::vector<DeviceRecord> inputs = input_devices();
    const DeviceRecord* pulse = find_device(inputs, "pulse - default");
    ASSERT_NE(pulse, nullptr) << "the scan found no PulseAudio device";
    // PortAudio's index depends on the machine, so it is looked up by name and not fixed in the
    // tests.
    pulse_id_ = pulse->id;
    // A value inherited from the environment would choose the source or sink in place of the
    // device under test.
    unsetenv("PULSE_SOURCE");
    unsetenv("PULSE_SINK");
    use_input("pulse - station_sink.monitor", pulse_id_, "mono");
    set_chunk(CHUNK);
    set_network_mode(false);
    device_refresh_in_progress = false;
  }
  // Closes the stream even when a test stopped early, so the next one opens its own with its own
  // settings.
  void TearDown() override { close_audio_stream(); }

  // Points the settings at one input. A name and an index are both needed: the entries made from
  // PulseAudio sources share one index, and the name tells them apart.
  void use_input(const std::string& name, std::optional<int> index, const std::string& channel) {
    update_settings([&](Settings& s) {
      s.input_device_name = name;
      s.input_device_index = index;
      s.output_device_name = "pulse - default";
      s.output_device_index = pulse_id_;
      s.audio_sample_rate = RATE;
      s.audio_channel = channel;
      s.udp_audio_enabled = 0;
    });
  }
  static std::string tone_file() { return server_->dir() + "/tone1000.wav"; }
  static std::string stereo_file() { return server_->dir() + "/stereo.wav"; }

  static inline TestLog* log_ = nullptr;
  static inline PulseServer* server_ = nullptr;
  static inline Settings saved_settings_;
  static inline std::string saved_settings_path_;
  int pulse_id_ = -1;
};

TEST_F(CaptureStream, ScanExpandsPulseDeviceIntoSourcesAndSinks) {
  const std::vector<DeviceRecord> inputs = input_devices();
  const std::vector<DeviceRecord> outputs = output_devices();

  // PortAudio's own devices first ("pulse" relabelled in place), then one entry per source in
  // PulseAudio's order, monitors included, all opening the "pulse" device.
  ASSERT_GE(inputs.size(), 3u);
  // Sources are appended after PortAudio's devices, so the two null-sink monitors are the last two
  // entries wherever the list begins. The size check above keeps these indices in range.
  const DeviceRecord& station = inputs[inputs.size() - 2];
  const DeviceRecord& booth = inputs[inputs.size() - 1];
  EXPECT_EQ(station.name, "pulse - station_sink.monitor");
  EXPECT_EQ(station.id, pulse_id_);
  EXPECT_EQ(station.pulse_source_name, "station_sink.monitor");
  EXPECT_EQ(booth.name, "pulse - booth.monitor");
  EXPECT_EQ(booth.id, pulse_id_);
  // The default entry names no source and so leaves the choice to PulseAudio.
  EXPECT_EQ(find_device(inputs, "pulse - default")->pulse_source_name, "");
  EXPECT_EQ(find_device(inputs, "pulse"), nullptr);

  // Sinks: "station_sink" is listed; "booth" is left out for the "Monitor" in its description.
  const DeviceRecord* sink = find_device(outputs, "pulse - station_sink");
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink->id, pulse_id_);
  EXPECT_EQ(sink->pulse_sink_name, "station_sink");
  EXPECT_EQ(find_device(outputs, "pulse - booth"), nullptr);
  EXPECT_EQ(find_device(outputs, "pulse - default")->pulse_sink_name, "");

  // Each pair is the description followed by the name; the name is what an entry's
  // pulse_source_name holds.
  EXPECT_EQ(get_pulse_sources(),
            (PulseDeviceList{{"Monitor of Null Output", "station_sink.monitor"},
                             {"Monitor of Booth_Monitor", "booth.monitor"}}));
  EXPECT_GE(log_->count("PulseAudio device expansion enabled"), 1);
  // The sinks are logged before the filter on descriptions applies, so booth appears here although
  // it is no output device.
  EXPECT_GE(log_->count("Found PulseAudio sinks: [('Null Output', 'station_sink'), "
                        "('Booth_Monitor', 'booth')]"),
            1);
}

TEST_F(CaptureStream, RecordCapturesToneAtItsLevelAndFrequency) {
  Player tone(*server_, "station_sink", tone_file());
  start_audio_stream_safe();
  const auto block = block_after_onset("mono");
  // Stops the test before the empty optional would be dereferenced below.
  ASSERT_TRUE(block) << "no tone captured";
  ASSERT_EQ(block->size(), static_cast<std::size_t>(CHUNK));
  const ToneStats st = analyse(*block);
  // The margin of 600 is under 4 % of the expected peak, so a capture at the wrong gain fails.
  EXPECT_NEAR(st.peak, HALF_SCALE, 600);
  EXPECT_NEAR(st.frequency, 1000, 25);
}

TEST_F(CaptureStream, LeftAndRightKeepOneChannelOfStereoCapture) {
  Player tone(*server_, "station_sink", stereo_file());
  const struct {
    const char* channel;
    double frequency;
  } cases[] = {{"left", 700}, {"right", 1500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    // The channel is set before opening because it decides how many channels the stream has;
    // record must then be given the same one.
    use_input("pulse - station_sink.monitor", pulse_id_, c.channel);
    start_audio_stream_safe();  // two channels
    const auto block = block_after_onset(c.channel);
    ASSERT_TRUE(block) << "no tone captured";
    // Two channels are captured but one is kept, so the block has as many samples as in mono.
    EXPECT_EQ(block->size(), static_cast<std::size_t>(CHUNK));
    const ToneStats st = analyse(*block);
    EXPECT_NEAR(st.peak, HALF_SCALE, 600);
    // The margin is 2.5 %, 17.5 Hz at 700 and 37.5 Hz at 1500, so swapped or mixed channels cannot
    // pass.
    EXPECT_NEAR(st.frequency, c.frequency, c.frequency * 0.025);
    close_audio_stream();
  }
}

TEST_F(CaptureStream, PulseSourceIsOverriddenOnlyWhileOpening) {
  // The tone plays into "booth" only: the default source (station_sink.monitor) is silent, so
  // hearing it proves that the stream opened on booth.monitor.
  Player tone(*server_, "booth", tone_file());
  // The variable must come back both when it had a value and when it did not exist; nullopt stands
  // for the second case, which is not the same as an empty value.
  const std::optional<std::string> presets[] = {"station_sink.monitor", std::nullopt};
  for (const auto& preset : presets) {
    SCOPED_TRACE(preset.value_or("(unset)"));
    ScopedEnv env("PULSE_SOURCE", preset);

    use_input("pulse - booth.monitor", pulse_id_, "mono");
    start_audio_stream_safe();
    const char* after = std::getenv("PULSE_SOURCE");
    // Checked right after opening, before any block is read: the override must not last longer
    // than the open itself.
    EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, preset);
    const auto block = block_after_onset("mono");
    ASSERT_TRUE(block) << "booth's tone not captured";
    EXPECT_NEAR(analyse(*block).peak, HALF_SCALE, 600);
    close_audio_stream();

    // A failed open puts the variable back too (an index PortAudio does not have; without an
    // output name the indices are not looked up again).
    use_input("pulse - booth.monitor", 999, "mono");
    // With the output name present, the bad index would be replaced by a lookup and the open would
    // not fail.
    update_settings([](Settings& s) { s.output_device_name.clear(); });
    EXPECT_THROW(start_audio_stream_safe(), PortAudioError);
    after = std::getenv("PULSE_SOURCE");
    EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, preset);
    EXPECT_FALSE(audio_stream_open());
  }
  // Two presets, each with one successful and one failed open, give four overrides and two
  // failures. The log is shared by the suite, so these are lower limits.
  EXPECT_GE(log_->count("Set PULSE_SOURCE to: booth.monitor"), 4);
  EXPECT_GE(log_->count("Failed to open audio stream: Invalid device"), 2);
  EXPECT_GE(log_->count("Device indices out of range: input=999"), 2);
}

// A station whose sound card cannot be opened at start-up ends as a failure, so that a service
// manager starts it again (and not as a clean stop, which it would leave alone).
TEST_F(CaptureStream, AStreamThatCannotBeOpenedAtStartUpEndsTheProgramAsAFailure) {
  // This style starts the test program anew for the child process. A plain fork would carry over
  // only the calling thread of a process that already uses audio and its threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  use_input("pulse - booth.monitor", 999, "mono");
  update_settings([](Settings& s) { s.output_device_name.clear(); });
  EXPECT_EXIT(start_audio_stream(), ::testing::ExitedWithCode(1), "");
}

TEST_F(CaptureStream, DaemonKilledMidCaptureGivesSilenceThenCaptureResumes) {
  EventRecorder events;
  {
    Player tone(*server_, "station_sink", tone_file());
    start_audio_stream_safe();
    ASSERT_TRUE(block_after_onset("mono")) << "no tone before the daemon was killed";

    // SIGKILL gives the daemon no chance to close its connections in an orderly way.
    server_->stop(SIGKILL);
    // Audio already buffered may still come; then every read is silence, and none hangs.
    int calls = 0;
    int silent_in_a_row = 0;
    const auto start = Clock::now();
    // Five silent blocks in a row end the loop, and one that still holds sound starts the count
    // again. The 60 seconds keep a capture that never falls silent from running on.
    while (silent_in_a_row < 5 && seconds_since(start) < 60) {
      const auto call_start = Clock::now();
      const std::vector<int16_t> block = record(0.2, "mono");
      // A read has to come back by itself although nothing answers any more; this limit is what
      // tells silence from hanging.
      EXPECT_LT(seconds_since(call_start), 8.0) << "read " << calls << " took too long";
      ASSERT_EQ(block.size(), static_cast<std::size_t>(CHUNK));
      silent_in_a_row = all_zero(block) ? silent_in_a_row + 1 : 0;
      ++calls;
    }
    EXPECT_EQ(silent_in_a_row, 5);
    // Five of the reads are the silent run, so at most five may still deliver buffered or partly
    // silent audio.
    EXPECT_LE(calls, 10);
  }
  const auto lines = events.status_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("WARNING: Audio stream error - ", 0), 0u) << lines.front();
  EXPECT_GE(log_->count("Audio stream read error: "), 1);
  EXPECT_GE(log_->count("Failed to restart audio stream: "), 1);
  // The failed restarts leave no half-open stream, so a later record can open a new one.
  EXPECT_FALSE(audio_stream_open());

  server_->start();
  load_booth_sink();
  // The first player ended with its block, so a new one is needed to put a tone into the restarted
  // daemon.
  Player tone(*server_, "station_sink", tone_file());
  // No call opens the stream here: record itself has to notice that it is closed and open it
  // again.
  const auto block = block_after_onset("mono");
  ASSERT_TRUE(block) << "capture did not resume after the daemon came back";
  const ToneStats st = analyse(*block);
  EXPECT_NEAR(st.peak, HALF_SCALE, 600);
  EXPECT_NEAR(st.frequency, 1000, 25);
}

TEST_F(CaptureStream, SuspendedSourceGivesSilenceInsteadOfBlocking) {
  // A suspended source delivers nothing, and PortAudio's blocking read would wait for as long
  // as the suspension lasts.
  EventRecorder events;
  Player tone(*server_, "station_sink", tone_file());
  start_audio_stream_safe();
  ASSERT_TRUE(block_after_onset("mono")) << "no tone before the suspension";

  ASSERT_EQ(server_->run("pactl suspend-sink station_sink 1"), 0);
  bool silent = false;
  const auto start = Clock::now();
  while (!silent && seconds_since(start) < 30) {
    const auto call_start = Clock::now();
    const std::vector<int16_t> block = record(0.2, "mono");
    // The time limit holds for each read, not only for the whole wait, as the blocked read is the
    // case being tested.
    EXPECT_LT(seconds_since(call_start), 8.0);
    // The size is part of the condition because all_zero accepts an empty block.
    silent = block.size() == static_cast<std::size_t>(CHUNK) && all_zero(block);
  }
  EXPECT_TRUE(silent);
  EXPECT_GE(log_->count("Audio stream read error: Wait timed out"), 1);
  const auto lines = events.status_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("WARNING: Audio stream error - Wait timed out", 0), 0u)
      << lines.front();

  ASSERT_EQ(server_->run("pactl suspend-sink station_sink 0"), 0);
  // The same player is still attached, so the tone returns once the sink runs again and record has
  // recovered the stream.
  ASSERT_TRUE(block_after_onset("mono")) << "capture did not resume after the suspension";
}

TEST_F(CaptureStream, StartupResolvesDevicesAndSavesNamesFoundOtherwise) {
  const std::string dir = make_temp_dir("startup");
  const struct {
    const char* what;
    bool network;
    std::string input_name;
    std::string output_name;
    // Three cases in one field: -1 is replaced below by the index of the pulse device, known only
    // at run time, and nullopt means that the input has no index.
    std::optional<int> expected_input_index;  // -1: the pulse device
    std::string expected_input_name;
    std::string expected_output_name;
    bool rewritten;
  } cases[] = {
      {"input name gone: found by index and saved", false, "pulse - gone.monitor",
       "pulse - station_sink", -1, "pulse - default", "pulse - station_sink", true},
      {"network mode: input left alone, output resolved", true, "UDP Audio Input",
       "pulse - station_sink", std::nullopt, "UDP Audio Input", "pulse - station_sink", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, so a change saved by the first cannot reach the second.
    const std::string path = make_settings_file(dir);
    const std::string before = file_text(path);
    set_network_mode(c.network);
    update_settings([&](Settings& s) {
      // In the first case no device has this name, but the index is valid, so the entry found
      // through it supplies the new name, pulse - default.
      s.input_device_name = c.input_name;
      s.input_device_index = pulse_id_;
      s.output_device_name = c.output_name;
      s.output_device_index = pulse_id_;
    });

    resolve_devices_at_startup();

    const Settings s = current_settings();
    const std::optional<int> expected_index =
        c.expected_input_index == -1 ? std::optional<int>(pulse_id_) : c.expected_input_index;
    EXPECT_EQ(s.input_device_index, expected_index);
    EXPECT_EQ(s.input_device_name, c.expected_input_name);
    EXPECT_EQ(s.output_device_index, pulse_id_);
    EXPECT_EQ(s.output_device_name, c.expected_output_name);
    EXPECT_EQ(network_mode(), c.network);
    if (c.rewritten) {
      // Read back from disk, since current_settings would show the new name even if nothing had
      // been saved.
      EXPECT_EQ(read_settings_file(path).input_device_name, c.expected_input_name);
    } else {
      // The whole text is compared: where nothing had to be corrected, the file must not be
      // rewritten at all.
      EXPECT_EQ(file_text(path), before);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// ---------------------------------------------------------------------------------------------
// Without any sound server.

class DeviceStartup : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so runtime_dir_ exists before the
  // two environment entries use it. They point PulseAudio at a socket that is not there.
  DeviceStartup()
      : saved_settings_(current_settings()),
        saved_settings_path_(settings_file_path()),
        log_("startup"),
        runtime_dir_(make_temp_dir("noserver")),
        runtime_env_("XDG_RUNTIME_DIR", runtime_dir_),
        server_env_("PULSE_SERVER", "unix:" + runtime_dir_ + "/pulse/native") {}
  // This body runs before the members are destroyed, so audio is shut down while the environment
  // still names the missing server; the ScopedEnv members go afterwards.
  ~DeviceStartup() override {
    terminate_audio();
    set_device_lists({}, {});
    set_network_mode(false);
    replace_settings(saved_settings_);
    set_settings_file_path(saved_settings_path_);
    std::error_code ec;
    std::filesystem::remove_all(runtime_dir_, ec);
  }
  Settings saved_settings_;
  std::string saved_settings_path_;
  TestLog log_;
  std::string runtime_dir_;
  ScopedEnv runtime_env_;
  ScopedEnv server_env_;
};

TEST_F(DeviceStartup, NoDevicesFallsBackToNetworkInputAndSaves) {
  const std::string path = make_settings_file(runtime_dir_);
  set_network_mode(false);
  // Both indices start with a value and the network input starts switched off, so the changes
  // expected below can only come from the start-up code.
  update_settings([](Settings& s) {
    s.udp_audio_enabled = 0;
    s.input_device_name = "pulse - default";
    s.input_device_index = 0;
    s.output_device_name = "pulse - default";
    s.output_device_index = 0;
  });

  resolve_devices_at_startup();

  EXPECT_TRUE(input_devices().empty());
  EXPECT_TRUE(network_mode());
  const Settings s = current_settings();
  EXPECT_EQ(s.udp_audio_enabled, 1);
  EXPECT_EQ(s.input_device_index, std::nullopt);
  EXPECT_EQ(s.output_device_index, std::nullopt);
  EXPECT_EQ(read_settings_file(path).udp_audio_enabled, 1);
  // An absent index is written to the file as None.
  EXPECT_NE(file_text(path).find("input_device_index = None"), std::string::npos);
  // The fixture has a log of its own for each test, so exact counts are possible here.
  EXPECT_EQ(log_.count("Audio device error"), 1);
  EXPECT_EQ(log_.count("Halvora had trouble finding or accessing an audio device on your system."
                       "  Defaulting to network audio ingress."),
            1);
  EXPECT_EQ(log_.count("Network audio ingress enabled from configuration (UDP/RTP input device)"),
            1);
}

TEST(PulseClient, AbsentOrSilentServerGivesEmptyListWithinTimeLimit) {
  TestLog log("pulseclient");
  const std::string dir = make_temp_dir("silent");
  // A socket that accepts connections and never answers: a stuck server.
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socket_path = dir + "/native";
  // sun_path is a short fixed array; snprintf keeps within it and ends it with a zero.
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 8), 0);

  ASSERT_TRUE(pulse_client_available());
  const struct {
    const char* what;
    std::string server;
    PulseDeviceList (*list)();
    const char* warning;
  } cases[] = {
      {"no server", "unix:" + dir + "/missing", &get_pulse_sources,
       "Error getting PulseAudio sources: "},
      {"server never answers", "unix:" + socket_path, &get_pulse_sinks,
       "Error getting PulseAudio sinks: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env("PULSE_SERVER", c.server);
    const auto start = Clock::now();
    EXPECT_TRUE(c.list().empty());
    // The silent server is the case that needs this limit: without a timeout of its own the client
    // would wait for good.
    EXPECT_LT(seconds_since(start), 6.0);
    // The two cases log different warnings, so one log can show that each was written once.
    EXPECT_EQ(log.count(c.warning), 1);
  }
  close(listener);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// ---------------------------------------------------------------------------------------------
// record's silent paths; a stand-in for the network source.

class FakeNetworkSource : public NetworkAudioSource {
 public:
  bool active = true;
  bool failing = false;
  int subscriptions = 0;
  int releases = 0;

  // Sets running_ directly, without a thread or socket, so the source counts as started from the
  // beginning; halt turns it into a stopped one.
  FakeNetworkSource() : NetworkAudioSource(8000, 2.0) { running_ = true; }
  void halt() { running_ = false; }
  void start() override {}
  void stop() override {}
  std::string protocol() const override { return "raw"; }
  bool is_active() const override { return active; }
  std::shared_ptr<AudioSubscription> subscribe() override {
    // Subscriptions and releases are only counted, so a test can see whether record subscribed
    // once or again for each block.
    ++subscriptions;
    return std::make_shared<AudioSubscription>(1, 1, 0.0);
  }
  void unsubscribe(const std::shared_ptr<AudioSubscription>&) override { ++releases; }
  std::vector<int16_t> read_from_subscription(const std::shared_ptr<AudioSubscription>&,
                                              std::size_t chunk_size) override {
    if (failing) throw std::runtime_error("socket closed");
    std::vector<int16_t> block(chunk_size);
    // Every sample is its position plus one, so a value tells where it came from: even positions
    // hold 1, 3, 5 and odd ones 2, 4, 6.
    for (std::size_t i = 0; i < chunk_size; ++i) block[i] = static_cast<int16_t>(i + 1);
    return block;
  }
};

class Record : public ::testing::Test {
 protected:
  Record() : log_("record") {
    // Not the CHUNK used by the capture tests, so a block of a fixed size would be noticed. The
    // destructor sets CHUNK again.
    set_chunk(1024);
    device_refresh_in_progress = false;
  }
  ~Record() override {
    device_refresh_in_progress = false;
    // The subscription is released while its source is still set, then the source is taken away.
    release_loop_subscription();
    set_udp_audio_source(nullptr);
    set_network_mode(false);
    set_chunk(CHUNK);
  }
  TestLog log_;
};

TEST_F(Record, RefreshInProgressGivesChunkZerosWithoutTouchingStreamOrSource) {
  auto source = std::make_shared<FakeNetworkSource>();
  set_udp_audio_source(source);
  device_refresh_in_progress = true;
  for (const bool network : {false, true}) {
    SCOPED_TRACE(network ? "network mode" : "sound-card mode");
    set_network_mode(network);
    // The full 1024 samples come back even for the left channel, which would be half a block if a
    // network block had been read and split.
    EXPECT_EQ(record(0.2, "left"), std::vector<int16_t>(1024, 0));
  }
  EXPECT_EQ(source->subscriptions, 0);
  EXPECT_FALSE(audio_stream_open());
  EXPECT_EQ(log_.count("Audio stream not available"), 0);
}

TEST_F(Record, NetworkModeWithoutARunningSourceGivesChunkZerosAtTheClocksPace) {
  set_network_mode(true);
  // Two ways of having no source: none set at all, and one that is set but no longer running.
  auto stopped = std::make_shared<FakeNetworkSource>();
  stopped->halt();
  for (const auto& source : {std::shared_ptr<FakeNetworkSource>(), stopped}) {
    SCOPED_TRACE(source ? "stopped source" : "no source");
    set_udp_audio_source(source);
    // A recording in progress still lasts its time: three blocks take at least two blocks'
    // time (the first may come at once).
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(record(0.2, "mono"), std::vector<int16_t>(1024, 0));
    // Two blocks of 1024 samples last about 0.19 seconds at 11025 Hz. Without the pacing, a loop
    // that counts blocks would finish a recording at once.
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              2.0 * 1024 / current_settings().audio_sample_rate);
  }
  EXPECT_EQ(stopped->subscriptions, 0);
  EXPECT_FALSE(release_loop_subscription());
  EXPECT_FALSE(audio_stream_open());
}

TEST_F(Record, NetworkModeSubscribesOnceAndFollowsReplacedSource) {
  set_network_mode(true);
  auto first = std::make_shared<FakeNetworkSource>();
  set_udp_audio_source(first);

  const std::vector<int16_t> block = record(0.2, "mono");
  ASSERT_EQ(block.size(), 1024u);
  EXPECT_EQ(block.front(), 1);
  const std::vector<int16_t> left = record(0.2, "left");  // taken as interleaved stereo: even positions
  // Half the block remains when one of two interleaved channels is kept. The second left sample is
  // position 2 of the ramp, so its value is 3.
  ASSERT_EQ(left.size(), 512u);
  EXPECT_EQ(left[1], 3);
  // Two reads, one subscription: it is kept from block to block.
  EXPECT_EQ(first->subscriptions, 1);

  auto second = std::make_shared<FakeNetworkSource>();  // the operator restarted the source
  set_udp_audio_source(second);
  // The right channel begins at position 1, value 2. This read must also notice the new source,
  // release the old subscription and take one from the replacement.
  EXPECT_EQ(record(0.2, "right").front(), 2);
  EXPECT_EQ(first->releases, 1);
  EXPECT_EQ(second->subscriptions, 1);

  second->failing = true;
  EXPECT_EQ(record(0.2, "mono"), std::vector<int16_t>(1024, 0));
  EXPECT_EQ(log_.count("UDP audio source error: socket closed - returning silence"), 1);
  // One message for each of the two sources; the failed read must not have subscribed again.
  EXPECT_EQ(log_.count("Main thread subscribed to UDP audio stream"), 2);
  // True means that there was a subscription to give up, and the release has to reach the second
  // source.
  EXPECT_TRUE(release_loop_subscription());  // kept through the error
  EXPECT_EQ(second->releases, 1);
}

}  // namespace
}  // namespace halvora
