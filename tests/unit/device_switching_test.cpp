// Device switching, topology refresh and hot-plug: the debounce rule with given times, and
// everything else against a real PulseAudio daemon with two null sinks, each playing its own
// tone, captured through PortAudio's "pulse" device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alerts/active_alerts.hpp"
#include "audio_input/capture_stream.hpp"
#include "audio_input/device_switch.hpp"
#include "audio_input/devices.hpp"
#include "audio_input/hotplug_debounce.hpp"
#include "audio_input/pulse_hotplug.hpp"
#include "audio_input/topology_refresh.hpp"
#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "support/signal_generator.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_server.hpp"
#include "support/test_files.hpp"
#include "web/device_routes.hpp"
#include "web/http_server.hpp"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Used both for the capture settings and for the analysis; if they differed, the measured
// frequencies would be off by the same ratio.
constexpr int RATE = 11025;
constexpr int CHUNK = 2048;

// ---- the debounce rule, with given times ---------------------------------------------------------

struct DebounceStep {
  int at_ms;
  bool notify;      // a notification at this time; otherwise a look at the timer
  bool fires = false;  // for a look: whether the timer fires now
};

// The looks at the timer pin the delay to 450 ms. In the first case the last notification comes at
// 400, so 849 is too early, 850 fires, and 851 and 5000 find the timer spent. In the third, the
// notification at 440 moves the deadline from 450 to 890.
TEST(HotplugDebounce, EachBurstFiresOnceDelayAfterItsLastNotification) {
  const struct {
    const char* what;
    std::vector<DebounceStep> steps;
  } cases[] = {
      {"five notifications 0.1 s apart: one firing 0.45 s after the fifth",
       {{0, true}, {100, true}, {200, true}, {300, true}, {400, true}, {449, false, false},
        {849, false, false}, {850, false, true}, {851, false, false}, {5000, false, false}}},
      {"two bursts further apart than the delay: one firing each",
       {{0, true}, {449, false, false}, {450, false, true}, {1000, true}, {1100, true},
        {1549, false, false}, {1550, false, true}, {3000, false, false}}},
      {"a notification just before the deadline moves it",
       {{0, true}, {440, true}, {450, false, false}, {889, false, false}, {890, false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DebounceRule rule(HOTPLUG_DEBOUNCE_DELAY);
    // Times are counted from a fixed point and no clock is read, so the edges can be checked to
    // the millisecond.
    const Clock::time_point t0{};
    for (const DebounceStep& step : c.steps) {
      const Clock::time_point now = t0 + std::chrono::milliseconds(step.at_ms);
      if (step.notify) {
        rule.notify(now);
      } else {
        EXPECT_EQ(rule.fire_if_due(now), step.fires) << "at " << step.at_ms << " ms";
      }
    }
  }
}

// A ninth token is refused while eight are waiting. Draining returns how many there were and
// leaves room again, so a reader can answer any number of tokens with one refresh.
TEST(HotplugDebounce, QueueHoldsEightTokensAndDrainsAtOnce) {
  RefreshTokenQueue queue;
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(queue.try_put());
  EXPECT_FALSE(queue.try_put());
  EXPECT_EQ(queue.drain(), 8u);
  EXPECT_EQ(queue.drain(), 0u);
  EXPECT_TRUE(queue.try_put());
}

// ---- with a PulseAudio daemon -----------------------------------------------------------------------

using signal::ToneStats;
ToneStats analyse(const std::vector<int16_t>& block) { return signal::tone_stats(block, RATE); }

// The frequency of the first loud block read within the time limit (0: none came).
double captured_frequency(double timeout_seconds = 30) {
  // The limit is only looked at between reads, so a slow read can carry the call past it.
  const auto start = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - start).count() < timeout_seconds) {
    // The tone files peak near 16000, half of full scale, so 8000 tells a playing tone from
    // silence. The block that crosses it may hold the start of the tone, with silence before it.
    if (analyse(record(0.2, "mono")).peak > 8000) {
      return analyse(record(0.2, "mono")).frequency;  // the next block lies within the tone
    }
  }
  return 0;
}

// Waits until `done()` is true or the time limit passes; returns `done()`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  // The condition is tested once more after the loop, so one that comes true just at the deadline
  // still counts. It is called many times and must therefore be free of side effects.
  const auto deadline = Clock::now() + limit;
  while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return done();
}

// The live events the code under test sends.
class EventRecorder {
 public:
  // The sink keeps a pointer to this object, so the recorder must stay where it was built. The
  // lock is there because events may be sent from other threads.
  EventRecorder() {
    set_event_sink([this](const std::string& name, const json& data) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.emplace_back(name, data);
    });
  }
  // Removes the sink before the list and the mutex it uses are destroyed.
  ~EventRecorder() { set_event_sink({}); }
  long count(const std::string& name, const json& data) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Name and whole payload must be equal, so an event with an extra or different field is not
    // counted.
    return std::count(events_.begin(), events_.end(), std::make_pair(name, data));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
};

// An alert list the tests fill and empty.
class AlertList {
 public:
  // The provider refers to this object and reads the flag on each call, so set_active takes effect
  // at the next question. The destructor takes it away before the flag is gone.
  AlertList() {
    set_active_alerts_provider([this] {
      return active_ ? ActiveAlertsSummary{{"Engine 7"}} : ActiveAlertsSummary{};
    });
  }
  ~AlertList() { set_active_alerts_provider(nullptr); }
  void set_active(bool active) { active_ = active; }

 private:
  std::atomic<bool> active_{false};
};

// Calls the route handler directly, without a server or socket. The routes must have been
// registered, which the suite does once; a path without a route fails the expectation.
web::HttpResponse post(const std::string& path, const std::string& body) {
  web::HttpRequest request;
  request.method = "POST";
  request.path = path;
  request.body = body;
  bool found = false;
  web::HttpResponse response = web::dispatch_route(request, &found);
  EXPECT_TRUE(found) << path;
  return response;
}

std::optional<std::string> env(const char* name) {
  // The text is copied at once, since a later change of the environment may invalidate the
  // pointer. An unset variable gives nullopt, which differs from an empty one.
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Starting a daemon is slow, so the suite shares one, with its sinks and two tone files, while
// SetUp gives every test a new settings file, the same devices and an empty refresh queue. Players
// and capture stream belong to a single test and end in TearDown.
class DeviceSwitching : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Settings and their path are global to the test program; they are kept here and put back at
    // the end for the suites that follow.
    saved_settings_ = current_settings();
    saved_settings_path_ = settings_file_path();
    dir_ = new test::TempDir("switching");
    setup_logging_in(dir_->path().string(), "DEBUG");
    server_ = new test::PulseServer();
    load_second_sink();
    // 120 seconds of tone, so that it does not run out while a test switches devices and waits.
    ASSERT_EQ(server_->run("sox -n -r 44100 -c 1 -b 16 " + tone_file(1000) +
                           " synth 120 sine 1000 vol 0.5"),
              0);
    ASSERT_EQ(server_->run("sox -n -r 44100 -c 1 -b 16 " + tone_file(1500) +
                           " synth 120 sine 1500 vol 0.5"),
              0);
    set_network_mode(false);
    // Must come after both sinks exist, since the device ids used in SetUp are looked up in the
    // lists built here.
    setup_audio_devices();
    web::register_device_routes();
  }
  static void TearDownTestSuite() {
    // Audio is shut down while the daemon still runs; only then is the server deleted.
    terminate_audio();
    set_device_lists({}, {});
    set_network_mode(false);
    delete server_;
    server_ = nullptr;
    replace_settings(saved_settings_);
    set_settings_file_path(saved_settings_path_);
    delete dir_;
  }

  static void load_second_sink() {
    // A null sink also brings a monitor source, here second_sink.monitor, from which the tests
    // capture what is played into the sink.
    ASSERT_EQ(server_->run("pactl load-module module-null-sink sink_name=second_sink"), 0);
  }
  // The command that unloads the null sink `name` alone.
  static std::string unload_sink(const std::string& name) {
    // The name must be followed by white space or the end of the line, so a sink whose name merely
    // begins the same way is not unloaded. The first column printed is the module id that pactl
    // needs.
    return "pactl unload-module $(pactl list short modules | awk '/sink_name=" + name +
           "([[:space:]]|$)/ {print $1}')";
  }
  static std::string tone_file(int frequency) {
    return dir_->file("tone" + std::to_string(frequency) + ".wav");
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "no PulseAudio daemon";
    // A switch leaves these variables set on purpose, and a value from the test before would route
    // this test's streams to the wrong device.
    unsetenv("PULSE_SOURCE");
    unsetenv("PULSE_SINK");
    settings_path_ = dir_->file("config.cfg");
    test::write_file(settings_path_,
                     "[Section1]\naudio_threshold = 10\ntone_offset = 0\nmp3_bitrate = 32k\n");
    set_settings_file_path(settings_path_);
    set_chunk(CHUNK);
    set_network_mode(false);
    // A refresh mark or token left by an earlier test would set off or block work in this one.
    device_refresh_in_progress = false;
    audio_topology_refresh_queue().drain();
    update_settings([&](Settings& s) {
      s.input_device_name = "pulse - station_sink.monitor";
      // Ids are looked up by name because they depend on the devices present when the list was
      // built.
      s.input_device_index = id_of("pulse - station_sink.monitor");
      s.output_device_name = "pulse - station_sink";
      s.output_device_index = id_of("pulse - station_sink");
      s.audio_sample_rate = RATE;
      s.audio_channel = "mono";
      s.udp_audio_enabled = 0;
    });
  }
  void TearDown() override {
    close_audio_stream();
    stop_players();
  }

  // The id of a list entry (input list first); -1 when there is none.
  static int id_of(const std::string& name) {
    // The monitor entries of the inputs and the sink entries of the outputs have different names,
    // so searching the inputs first does not hide an output.
    for (const auto& list : {input_devices(), output_devices()}) {
      for (const DeviceRecord& d : list)
        if (d.name == name) return d.id;
    }
    return -1;
  }
  // paplay of a tone file into a sink until TearDown.
  void play(const std::string& sink, int frequency) {
    players_.push_back(server_->spawn({"paplay", "-d", sink, tone_file(frequency)}));
  }
  void stop_players() {
    for (pid_t p : players_) test::stop_process(p);
    // Forgets the process ids, so that a second call cannot signal an unrelated process that got
    // the same number.
    players_.clear();
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline test::PulseServer* server_ = nullptr;
  static inline Settings saved_settings_;
  static inline std::string saved_settings_path_;
  std::string settings_path_;
  std::vector<pid_t> players_;
};

TEST_F(DeviceSwitching, InputSwitchMovesCaptureToTheOtherSourceAndKeepsItRouted) {
  // Both tones play at the same time, so the measured frequency alone tells which source is
  // captured.
  play("station_sink", 1000);
  play("second_sink", 1500);
  start_audio_stream_safe();
  EXPECT_NEAR(captured_frequency(), 1000, 25);

  // Created after the stream was started, so it holds only what the switch logs.
  test::LogCapture log;
  EXPECT_TRUE(safe_device_switch("input", "pulse - second_sink.monitor"));

  const Settings s = current_settings();
  EXPECT_EQ(s.input_device_name, "pulse - second_sink.monitor");
  // The index has to move along with the name; a stale one could pick another device when the name
  // is not found.
  EXPECT_EQ(s.input_device_index, id_of("pulse - second_sink.monitor"));
  EXPECT_EQ(env("PULSE_SOURCE"), "second_sink.monitor");  // stays for later streams
  EXPECT_TRUE(log.has("Device functionality test passed for 'pulse - second_sink.monitor'"));
  EXPECT_TRUE(log.has("Successfully switched input device to: 'pulse - second_sink.monitor'"));
  EXPECT_TRUE(audio_stream_open());
  EXPECT_NEAR(captured_frequency(), 1500, 35);
}

TEST_F(DeviceSwitching, DetectionLoopReadsSilenceInsteadOfReopeningDuringASwitch) {
  play("station_sink", 1000);
  {
    // While this guard lives a read must return silence and leave the stream closed. The inner
    // guard ends first and must not lift the outer one, so the marks have to nest.
    const DeviceSwitchInProgress outer;
    {
      const DeviceSwitchInProgress inner;  // the switch inside the input route's own
    }
    // 0.2 s at 11025 Hz is 2205 samples, which holds one whole block of 2048.
    const std::vector<int16_t> block = record(0.2, "mono");
    EXPECT_EQ(block, std::vector<int16_t>(CHUNK, 0));
    EXPECT_FALSE(audio_stream_open());
  }
  EXPECT_NEAR(captured_frequency(), 1000, 25);  // reopened by the read itself
  EXPECT_TRUE(audio_stream_open());
}

TEST_F(DeviceSwitching, FailedSwitchRestoresAndReopensThePreviousDevice) {
  // "Ghost input" is listed, but PortAudio has no device with its id: the test stream fails.
  std::vector<DeviceRecord> inputs = input_devices();
  // The name passes the lookup in the list, so this case fails one step later than the first, when
  // the device is opened for the test.
  inputs.push_back(DeviceRecord{999, "Ghost input", std::nullopt, std::nullopt});
  set_device_lists(inputs, output_devices());
  const struct {
    const char* name;
    // Only the beginning is fixed, because the rest of the second message depends on why opening
    // failed.
    std::string error_prefix;
  } cases[] = {
      {"pulse - gone.monitor", "Device 'pulse - gone.monitor' not found in device list"},
      {"Ghost input", "Device 'Ghost input' failed functionality test: "},
  };
  play("station_sink", 1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_audio_stream_safe();
    // Taken after the stream has been started, so it is the state that a failed switch must bring
    // back.
    const Settings before = current_settings();
    test::LogCapture log;

    std::string error;
    try {
      safe_device_switch("input", c.name);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // rfind with position 0 finds the prefix only at the very start. When nothing is thrown, error
    // stays empty and the check fails.
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;

    const Settings after = current_settings();
    EXPECT_EQ(after.input_device_name, before.input_device_name);
    EXPECT_EQ(after.input_device_index, before.input_device_index);
    EXPECT_TRUE(log.has(std::string("Failed to switch input device to '") + c.name + "': " + error));
    EXPECT_TRUE(log.has(
        "Attempting to recover with previous input device: 'pulse - station_sink.monitor'"));
    EXPECT_TRUE(log.has("Successfully recovered with previous input device"));
    // The test instance was released exactly once: the capture stream's instance still works.
    ASSERT_TRUE(audio_stream_open());
    EXPECT_NEAR(captured_frequency(), 1000, 25);
  }
  // Builds the lists from the real devices again, which removes the ghost entry for later tests.
  setup_audio_devices();
}

TEST_F(DeviceSwitching, OutputSwitchInNetworkModeChangesOnlyNameAndIndexAndSaves) {
  // Network mode needs no capture device, so the input has a name but no index. An output switch
  // must leave both as they are.
  set_network_mode(true);
  update_settings([](Settings& s) {
    s.udp_audio_enabled = 1;
    s.input_device_name = "UDP Audio Input";
    s.input_device_index.reset();
  });
  const Settings before = current_settings();
  test::LogCapture log;

  const web::HttpResponse r = post("/api/audio_output_device", R"({"value": "pulse - second_sink"})");

  // The whole body is compared, so a success answer may not carry a message or any other field.
  EXPECT_EQ(json::parse(r.body), json({{"status", "success"}}));
  Settings expected = before;
  expected.output_device_name = "pulse - second_sink";
  expected.output_device_index = id_of("pulse - second_sink");
  const Settings after = current_settings();
  EXPECT_EQ(after.output_device_name, expected.output_device_name);
  EXPECT_EQ(after.output_device_index, expected.output_device_index);
  EXPECT_EQ(after.input_device_name, before.input_device_name);
  EXPECT_EQ(after.input_device_index, before.input_device_index);
  EXPECT_EQ(after.audio_sample_rate, before.audio_sample_rate);
  EXPECT_FALSE(audio_stream_open());
  // With no capture stream in use, neither a test stream nor a restart may happen, and the log
  // shows it.
  EXPECT_FALSE(log.has_prefix("Device functionality test passed"));
  EXPECT_TRUE(log.has("Skipping audio stream restart because UDP mode is selected"));
  // Read back from disk, because the routes must save the change as well as apply it in memory.
  const Settings saved = read_settings_file(settings_path_);
  EXPECT_EQ(saved.output_device_name, "pulse - second_sink");
  EXPECT_EQ(saved.output_device_index, expected.output_device_index);
  EXPECT_EQ(saved.udp_audio_enabled, 1);
}

TEST_F(DeviceSwitching, NetworkInputAndBackThroughTheInputRoute) {
  start_audio_stream_safe();
  // The steps build on each other: each starts from the mode, rate and name that the one before
  // has left.
  const struct {
    const char* value;
    std::string status;
    std::string message;  // "" for none
    bool network;
    int rate;
    std::string input_name;
    // After the failed switch the stream is open again although the name is still the network one:
    // network mode has ended by then, so capture restarts.
    bool stream_open;
  } steps[] = {
      {"RTP via UDP", "success", "RTP via UDP selected. Configure settings below and click Start.",
       true, 8000, "RTP via UDP", false},
      // Leaving network mode is saved before the switch, and stays when the switch fails.
      {"pulse - gone.monitor", "error",
       "Failed to switch to device 'pulse - gone.monitor': Device 'pulse - gone.monitor' not found "
       "in device list",
       false, 8000, "RTP via UDP", true},
      {"UDP Audio Input", "success",
       "UDP Audio Input selected. Configure settings below and click Start.", true, 8000,
       "UDP Audio Input", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.value);
    const web::HttpResponse r =
        post("/api/audio_input_device", json({{"value", step.value}}).dump());
    const json body = json::parse(r.body);
    EXPECT_EQ(body["status"], step.status);
    // The default "" lets an answer without a message be compared with the same table field.
    EXPECT_EQ(body.value("message", ""), step.message);
    EXPECT_EQ(network_mode(), step.network);
    const Settings saved = read_settings_file(settings_path_);
    EXPECT_EQ(saved.udp_audio_enabled, step.network ? 1 : 0);
    // Choosing a network input sets the rate to 8000, and neither leaving network mode nor the
    // failed switch puts 11025 back.
    EXPECT_EQ(saved.audio_sample_rate, step.rate);
    EXPECT_EQ(saved.input_device_name, step.input_name);
    EXPECT_EQ(current_settings().input_device_name, step.input_name);
    EXPECT_EQ(audio_stream_open(), step.stream_open);
  }
}

TEST_F(DeviceSwitching, RoutesChangeNothingWhileAlertsAreActive) {
  AlertList alerts;
  alerts.set_active(true);
  start_audio_stream_safe();
  // The file is compared as text at the end, so even a save that writes the same settings in
  // another layout would be noticed.
  const std::string file_before = test::read_file(settings_path_);
  const Settings before = current_settings();
  const struct {
    const char* path;
    const char* body;
    std::string logged;
    std::string message;
  } cases[] = {
      {"/api/audio_input_device", R"({"value": "RTP via UDP"})",
       "Blocked audio input device change to 'RTP via UDP' due to active alerts",
       "Cannot change audio input device while alerts are active. Please wait for all alerts to "
       "complete."},
      {"/api/audio_output_device", R"({"value": "pulse - second_sink"})",
       "Blocked audio output device change to 'pulse - second_sink' due to active alerts",
       "Cannot change audio output device while alerts are active. Please wait for all alerts to "
       "complete."},
      {"/api/refresh_devices", "", "Blocked device refresh request due to active alerts",
       "Cannot refresh audio devices while alerts are active. Please wait for all alerts to "
       "complete."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    test::LogCapture log;
    const web::HttpResponse r = post(c.path, c.body);
    // The reason field lets a client tell a refusal because of alerts from other errors, so the
    // whole answer is pinned.
    EXPECT_EQ(json::parse(r.body),
              json({{"status", "error"}, {"message", c.message}, {"reason", "active_alerts"}}));
    EXPECT_TRUE(log.has(c.logged));
    // These are the first lines of a switch and of a refresh; without them the request was turned
    // down before any device was touched.
    EXPECT_FALSE(log.has_prefix("Starting safe"));
    EXPECT_FALSE(log.has_prefix("Audio topology refresh ("));
  }
  EXPECT_EQ(test::read_file(settings_path_), file_before);
  EXPECT_EQ(current_settings().input_device_name, before.input_device_name);
  EXPECT_EQ(current_settings().output_device_name, before.output_device_name);
  EXPECT_FALSE(network_mode());
  EXPECT_TRUE(audio_stream_open());
}

TEST_F(DeviceSwitching, ManualRefreshAnswersTheNewLists) {
  test::LogCapture log;
  // Added after the lists were built, so its names can appear in the answer only if the route
  // really looked at the devices again.
  ASSERT_EQ(server_->run("pactl load-module module-null-sink sink_name=third_sink"), 0);
  const web::HttpResponse r = post("/api/refresh_devices", "");
  // Unloaded before the first check of the answer, because a failing ASSERT leaves the test and
  // the sink would stay for the following ones.
  ASSERT_EQ(server_->run(unload_sink("third_sink")), 0);

  const json body = json::parse(r.body);
  ASSERT_EQ(body["status"], "success") << r.body;
  const auto inputs = body["input_devices"].get<std::vector<std::string>>();
  const auto outputs = body["output_devices"].get<std::vector<std::string>>();
  EXPECT_EQ(body["message"], "Device refresh completed. Found " + std::to_string(inputs.size()) +
                                 " input and " + std::to_string(outputs.size()) +
                                 " output devices.");
  EXPECT_NE(std::find(inputs.begin(), inputs.end(), "pulse - third_sink.monitor"), inputs.end());
  EXPECT_NE(std::find(outputs.begin(), outputs.end(), "pulse - third_sink"), outputs.end());
  EXPECT_EQ(inputs.size(), input_devices().size());
  EXPECT_TRUE(log.has("Audio topology refresh completed (api_refresh_devices)"));
  EXPECT_TRUE(log.has("Device refresh lock released \u2014 resuming main detection loop"));
  EXPECT_FALSE(device_refresh_in_progress);
  EXPECT_TRUE(audio_stream_open());
  // The lists still name the unloaded sink; this builds them without it.
  setup_audio_devices();
}

TEST_F(DeviceSwitching, AutomaticRefreshWaitsForTheAlertsAndRunsOnceForManyTokens) {
  AlertList alerts;
  EventRecorder events;
  test::LogCapture log;
  alerts.set_active(true);
  // Three tokens stand for three hotplug signals that came in before the loop got round to them.
  for (int i = 0; i < 3; ++i) audio_topology_refresh_queue().try_put();

  // Each cycle during the alerts logs its own deferral, hence 2 lines, and the request is kept in
  // the deferred flag instead of being lost.
  for (int cycle = 0; cycle < 2; ++cycle) process_pending_audio_topology_refresh();
  EXPECT_EQ(log.count("Deferring automatic audio topology refresh until active alerts complete"), 2);
  EXPECT_TRUE(deferred_audio_topology_refresh());
  EXPECT_FALSE(log.has_prefix("Audio topology refresh ("));

  alerts.set_active(false);  // the first cycle after the list has emptied runs it
  process_pending_audio_topology_refresh();
  // Finds neither a token nor a deferred request, so the counts below stay at 1.
  process_pending_audio_topology_refresh();

  EXPECT_FALSE(deferred_audio_topology_refresh());
  EXPECT_EQ(log.count("Audio topology refresh completed (pulseaudio_device_notification)"), 1);
  EXPECT_EQ(events.count("refresh_audio_device_ui", json::object()), 1);
  EXPECT_EQ(events.count("status_line", {{"message", "Audio devices refreshed (device change)."}}), 1);
  EXPECT_TRUE(audio_stream_open());
}

TEST_F(DeviceSwitching, NinthTimerFiringWarnsQueueFullAndOneRefreshFollows) {
  test::LogCapture log;
  {
    DebouncedRefreshSignal signal(audio_topology_refresh_queue(), 20ms);
    for (std::size_t firing = 1; firing <= 9; ++firing) {
      // Three calls in quick succession restart the same timer and so give a single token.
      for (int i = 0; i < 3; ++i) signal.schedule();  // one burst
      if (firing <= RefreshTokenQueue::CAPACITY) {
        // Waits for the token before the next burst; otherwise two bursts could fall within the 20
        // ms and merge into one firing. The ninth adds no token, so there the warning is awaited.
        ASSERT_TRUE(eventually([&] { return audio_topology_refresh_queue().size() == firing; }));
      } else {
        ASSERT_TRUE(eventually(
            [&] { return log.has("Audio topology refresh queue full; dropping hotplug signal"); }));
      }
    }
    // A timer still pending when the signal stops posts nothing.
    signal.schedule();
    signal.stop();
  }
  EXPECT_EQ(log.count("Audio topology refresh queue full; dropping hotplug signal"), 1);
  // Still eight: neither the dropped ninth firing nor the timer stopped while pending has added
  // one.
  EXPECT_EQ(audio_topology_refresh_queue().size(), RefreshTokenQueue::CAPACITY);

  // The first call takes all eight tokens for one refresh, and the second finds nothing to do.
  process_pending_audio_topology_refresh();
  process_pending_audio_topology_refresh();
  EXPECT_EQ(log.count("Audio topology refresh completed (pulseaudio_device_notification)"), 1);
  EXPECT_EQ(audio_topology_refresh_queue().size(), 0u);
}

// Last: it restarts the daemon.
TEST_F(DeviceSwitching, ListenerSignalsAddedAndRemovedDevicesAndSurvivesTheDaemon) {
  test::LogCapture log;
  RefreshTokenQueue queue;
  // Short delays keep the test quick: bursts are closed after 50 ms instead of the usual 450.
  PulseHotplugListener listener(queue, 50ms, ReconnectBackoff{100ms, 400ms, 30s});
  // Without this wait the first sink could be loaded before the listener has subscribed, and its
  // event would go unnoticed.
  ASSERT_TRUE(eventually([&] { return log.has("PulseAudio device change notifications registered"); }));

  // Each step is one burst of events, and must give exactly `tokens` tokens.
  const struct {
    std::string command;
    std::size_t tokens;
  } steps[] = {
      {"pactl load-module module-null-sink sink_name=plugged", 1},  // a sink and its monitor
      {"pactl set-sink-volume plugged 50%", 0},                     // changes do not count
      {"pactl suspend-sink plugged 1", 0},
      {unload_sink("plugged"), 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    ASSERT_EQ(server_->run(step.command), 0);
    if (step.tokens > 0) {
      EXPECT_TRUE(eventually([&] { return queue.size() >= step.tokens; }));
    }
    // Eight times the 50 ms delay, so a second token from the same burst would have arrived by
    // now.
    std::this_thread::sleep_for(400ms);  // no further token may follow
    // Checks the exact number and empties the queue, so each step starts from zero.
    EXPECT_EQ(queue.drain(), step.tokens);
  }
  // A refresh reopens the capture stream: that must not ask for the next refresh.
  start_audio_stream_safe();
  record(0.2, "mono");
  close_audio_stream();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(queue.drain(), 0u);

  // The daemon dies: one warning, quiet retries with back-off, then a refresh when it is back.
  server_->stop(SIGKILL);
  // SIGKILL gives the daemon no chance to say goodbye, so the listener has to notice the broken
  // connection by itself.
  ASSERT_TRUE(eventually([&] { return log.has_prefix("PulseAudio connection lost"); }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(log.starting_with("PulseAudio connection lost").size(), 1u);
  EXPECT_FALSE(log.has_prefix("Cannot listen for PulseAudio device changes"));
  // A line every 100 ms would come to fifteen in the 1.5 s, so at most eight shows that the
  // attempts are spaced out or logged sparingly.
  EXPECT_LE(log.starting_with("PulseAudio device change listener still cannot connect").size(), 8u);
  server_->start();
  ASSERT_TRUE(eventually([&] { return log.has("PulseAudio device change notifications registered again"); }));
  // Devices may have changed while the connection was down, so reconnecting alone posts one token,
  // without any device event.
  EXPECT_TRUE(eventually([&] { return queue.size() == 1; }));
  queue.drain();
  // The restarted daemon no longer has the sink loaded at suite start. Loading it again also
  // proves that the new subscription delivers events.
  load_second_sink();
  EXPECT_TRUE(eventually([&] { return queue.size() == 1; }));

  const auto stop_started = Clock::now();
  listener.stop();
  // Stopping must interrupt whatever the listener thread is waiting for, so that shutdown does not
  // hang on it.
  EXPECT_LT(Clock::now() - stop_started, 2s);
  EXPECT_TRUE(log.has("PulseAudio hotplug listener stopped"));
}

}  // namespace
}  // namespace halvora
