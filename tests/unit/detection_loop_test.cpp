/*
 * Drives run_detection_cycles with hand-made callbacks and timers and checks which duty runs in
 * which cycle. A test fills in just the duties it watches, moves a timer back when something must
 * be due, and has stop_after wrap the detect duty so that the loop ends after a fixed number of
 * blocks. The end is signalled through the global shutdown_requested, so a test that runs the loop
 * twice must clear it in between. Settings, event sink and working directory are also
 * process-wide, which is why the fixture sets them up afresh and undoes what would outlive a test.
 * Some duties run on threads of their own, so their counters are polled or read after a short
 * wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "audio_input/capture_stream.hpp"
#include "core/clock.hpp"
#include "core/detection_loop.hpp"
#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/loop_state.hpp"
#include "core/settings.hpp"
#include "support/test_files.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

// Runs the loop in network mode without a source: every read is an instant block of silence.
class DetectionLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.file("audio"));
    previous_cwd_ = fs::current_path();
    // Files that are written by a relative path now land in the temporary directory; the heartbeat
    // test reads heartbeat.log from there.
    fs::current_path(dir_.path());
    setup_logging_in(dir_.path().string(), "INFO");
    set_chunk(2048);
    set_network_mode(true);
    set_udp_audio_source(nullptr);
    // Starts from the defaults, so that an update interval of 0 set by one test does not reach the
    // next.
    update_settings([](Settings& s) { s = Settings{}; });
    shutdown_requested = false;
    // With these four timers at the present time their duties are not yet due. A test makes one
    // due by moving its timer back.
    const double now = unix_time();
    timers_.last_tone_update = now;
    timers_.last_clear_time = now;
    timers_.last_log_heartbeat = now;
    timers_.last_audio_data_event = now;
  }
  void TearDown() override {
    // The sinks refer to locals of a test body, so none may stay installed for the next test.
    set_event_sink(nullptr);
    shutdown_requested = false;
    // Members are destroyed after TearDown, so the process has already left the directory when
    // dir_ goes.
    fs::current_path(previous_cwd_);
  }

  // Stops the loop after `cycles` blocks.
  void stop_after(LoopDuties& duties, int cycles) {
    // The count lives on the heap because the lambda outlasts this call, and copies of the
    // callback must share one count.
    auto seen = std::make_shared<std::atomic<int>>(0);
    // Wraps whatever detect holds now. A test with its own detect must therefore assign it before
    // calling stop_after; assigning it later would drop the counter and the loop would not end.
    auto previous = duties.detect;
    duties.detect = [=](std::vector<int16_t>& block, int level, const Settings& s, double audio_time) {
      if (previous) previous(block, level, s, audio_time);
      // Raised from inside the last block, so the rest of that cycle still runs: three blocks also
      // give three five-tone passes.
      if (++*seen >= cycles) shutdown_requested = true;
    };
  }

  test::TempDir dir_{"loop"};
  fs::path previous_cwd_;
  LoopTimers timers_;
};

TEST_F(DetectionLoopTest, ZeroUpdateIntervalRefreshesTonesInEveryCycle) {
  update_settings([](Settings& s) { s.update_interval = 0.0; });
  std::atomic<int> refreshes{0};
  LoopDuties duties;
  duties.update_tones = [&] { ++refreshes; };
  stop_after(duties, 5);
  run_detection_cycles(duties, timers_);
  // The last refresh may still be on its way when the loop returns, so this waits up to 100 times
  // 10 ms, one second.
  for (int i = 0; i < 100 && refreshes < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(refreshes.load(), 5);
}

TEST_F(DetectionLoopTest, ARefreshDueWhileThePreviousOneRunsIsLeftOut) {
  update_settings([](Settings& s) { s.update_interval = 0.0; });
  // Shared with the refresh thread, which may outlive a loop run.
  auto started = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  LoopDuties slow;
  // Counts its start, then blocks until released, so the first refresh is still running in all
  // five cycles.
  slow.update_tones = [=] {
    ++*started;
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++*finished;
  };
  stop_after(slow, 5);
  run_detection_cycles(slow, timers_);
  EXPECT_EQ(started->load(), 1);  // due in every cycle, but the first one still runs

  *release = true;
  // The slow refresh must have ended before the second run, or it would hold back the quick one as
  // well.
  for (int i = 0; i < 500 && *finished < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(finished->load(), 1);
  // Once it has ended, a refresh that falls due starts again.
  LoopDuties quick;
  quick.update_tones = [=] { ++*started; };
  stop_after(quick, 3);
  // Still true from the first run, which would end the second one too early.
  shutdown_requested = false;
  run_detection_cycles(quick, timers_);
  for (int i = 0; i < 100 && *started < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Three cycles can start one to three quick refreshes, depending on how fast each thread ends,
  // so the total is at least 2 rather than an exact number.
  EXPECT_GE(started->load(), 2);
}

TEST_F(DetectionLoopTest, TonesAreNotRefreshedBeforeTheirInterval) {
  std::atomic<int> refreshes{0};
  LoopDuties duties;
  duties.update_tones = [&] { ++refreshes; };
  stop_after(duties, 3);
  run_detection_cycles(duties, timers_);
  // Gives a refresh thread started by mistake the time to raise the count before it is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(refreshes.load(), 0);
}

TEST_F(DetectionLoopTest, HeartbeatIsWrittenOnceItIsDue) {
  // Due in the first cycle. That the message appears once in three cycles shows that the timer
  // moves on after writing.
  timers_.last_log_heartbeat = unix_time() - 61;
  LoopDuties duties;
  stop_after(duties, 3);
  const double before = unix_time();
  run_detection_cycles(duties, timers_);
  std::ifstream in(dir_.file("heartbeat.log"));
  double written = 0;
  in >> written;
  EXPECT_GE(written, before);
  EXPECT_LE(written, unix_time());
  // Log lines may still be buffered, and the file is read right after.
  program_logger().flush();
  const std::string text = test::read_file(dir_.file("Halvora.log"));
  std::size_t count = 0;
  // Each search starts one character behind the last hit, so every occurrence is counted once;
  // npos ends the loop before pos is raised again.
  for (std::size_t pos = 0; (pos = text.find("Heartbeat logged - got audio data", pos)) != std::string::npos; ++pos)
    ++count;
  EXPECT_EQ(count, 1u);
}

TEST_F(DetectionLoopTest, ClearingRunsAfter300SecondsAndUnknownTonesOnlyWhenEnabled) {
  // The same number serves as the setting and as the expected count of calls: 1 when enabled, 0
  // when not.
  for (int enabled : {1, 0}) {
    update_settings([&](Settings& s) { s.unknown_tone_detection_enabled = enabled; });
    // Set anew in each pass, because the run before has moved it. One second over the limit makes
    // clearing due once in three cycles.
    timers_.last_clear_time = unix_time() - 301;
    int stale = 0, unknown = 0;
    LoopDuties duties;
    duties.clear_stale_alerts = [&] { ++stale; };
    duties.clear_expired_unknown_detections = [&](double) { ++unknown; };
    stop_after(duties, 3);
    shutdown_requested = false;
    run_detection_cycles(duties, timers_);
    EXPECT_EQ(stale, 1);
    EXPECT_EQ(unknown, enabled);
  }
}

TEST_F(DetectionLoopTest, RedundancyCheckRunsFirstCycleOnlyWithFtpAccess) {
  for (bool ftp : {true, false}) {
    std::atomic<int> checks{0};
    LoopDuties duties;
    duties.redundancy_uses_ftp = [=] { return ftp; };
    duties.redundant_down_alert_time = [] { return 600.0; };
    duties.redundant_check = [&] { ++checks; };
    stop_after(duties, 3);
    // Zero puts the last check decades back, far more than the 600 seconds given above, so only
    // the FTP answer decides.
    timers_.last_redundant_update = 0;
    shutdown_requested = false;
    run_detection_cycles(duties, timers_);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(checks.load(), ftp ? 1 : 0);
  }
}

TEST_F(DetectionLoopTest, PendingDeviceRefreshComesFirstInEveryCycleAndCannotStopTheLoop) {
  std::vector<std::string> calls;
  LoopDuties duties;
  duties.process_pending_device_refresh = [&] {
    calls.push_back("refresh");
    // The third entry is the second cycle's refresh, after refresh and detect of the first. The
    // detect that follows it shows that the exception ends neither the cycle nor the loop.
    if (calls.size() == 3) throw std::runtime_error("refresh went wrong");
  };
  duties.detect = [&](std::vector<int16_t>&, int, const Settings&, double) { calls.push_back("detect"); };
  stop_after(duties, 3);
  run_detection_cycles(duties, timers_);
  EXPECT_EQ(calls, (std::vector<std::string>{"refresh", "detect", "refresh", "detect", "refresh",
                                             "detect"}));
}

TEST_F(DetectionLoopTest, FiveTonePassSeesTheBlockAsDetectionLeftIt) {
  std::vector<int16_t> seen;
  int passes = 0;
  LoopDuties duties;
  // The source delivers silence, so a 7 in the later pass can only come from this change to the
  // shared block.
  duties.detect = [](std::vector<int16_t>& block, int, const Settings&, double) { block.assign(block.size(), 7); };
  duties.has_fivetone_groups = [] { return true; };
  duties.process_fivetone = [&](const std::vector<int16_t>& block, int, const Settings&, double) {
    seen = block;
    ++passes;
  };
  stop_after(duties, 3);
  run_detection_cycles(duties, timers_);
  EXPECT_EQ(passes, 3);
  ASSERT_EQ(seen.size(), 2048u);
  EXPECT_EQ(seen.front(), 7);
}

TEST_F(DetectionLoopTest, AudioDataCarriesRoundedFrequencyOrZero) {
  std::mutex m;
  std::vector<nlohmann::json> events;
  set_event_sink([&](const std::string& name, const nlohmann::json& data) {
    std::lock_guard<std::mutex> lock(m);
    if (name == "audio_data") events.push_back(data);
  });
  // The frequency is set by hand, since the detect duty here only counts blocks and leaves it
  // alone.
  for (double f : {1043.7347560975609, 0.0}) {
    events.clear();
    freq = f;
    // Makes the event due at once; with a single block exactly one is sent.
    timers_.last_audio_data_event = 0;
    LoopDuties duties;
    stop_after(duties, 1);
    shutdown_requested = false;
    run_detection_cycles(duties, timers_);
    ASSERT_EQ(events.size(), 1u);
    // Compares the text, not the number, because json would write a floating-point zero as 0.0.
    // 1043.7347... is rounded to one decimal, 1043.7.
    EXPECT_EQ(events[0].dump(), f > 0 ? R"({"audio_level":0,"frequency":1043.7})"
                                      : R"({"audio_level":0,"frequency":0})");
  }
}

TEST_F(DetectionLoopTest, AFailingEmitIsRetriedInTheNextCycle) {
  int attempts = 0;
  set_event_sink([&](const std::string& name, const nlohmann::json&) {
    // Other events are let through uncounted; the first audio_data throws, as a broken client
    // would.
    if (name == "audio_data" && ++attempts == 1) throw std::runtime_error("client gone");
  });
  timers_.last_audio_data_event = 0;
  LoopDuties duties;
  // The second cycle follows at once, so a second attempt comes only if the failed one did not
  // count as sent.
  stop_after(duties, 2);
  run_detection_cycles(duties, timers_);
  EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace halvora
