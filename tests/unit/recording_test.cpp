// The recording of an alert, driven block by block by a scripted source: its length (minimum,
// release time, VOX limit), the waits, the restart for a stacked tone set, the abort of a
// duplicate, failures, and the hand-off to the real audio files (ffmpeg included).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

#include "alerts/alert.hpp"
#include "alerts/alert_hooks.hpp"
#include "alerts/audio_files.hpp"
#include "alerts/recording.hpp"
#include "audio_input/capture_stream.hpp"
#include "audio_input/input_history.hpp"
#include "core/loop_state.hpp"
#include "core/settings.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"

namespace halvora {
namespace {

constexpr int CHUNK = 2048;
constexpr int LOUD = 5000;

// Blocks of one constant value each; `script(n)` gives the value of the n-th read (from 0) and
// may act on the alert meanwhile.
class ScriptedSource : public RecordingSource {
 public:
  explicit ScriptedSource(std::function<int(long)> script) : script_(std::move(script)) {}
  std::vector<int16_t> read_block() override {
    const int value = script_(reads++);
    if (value == THROW) throw std::runtime_error("device gone");
    return std::vector<int16_t>(CHUNK, static_cast<int16_t>(value));
  }
  void close() override { ++closed; }
  static constexpr int THROW = 1 << 20;
  std::atomic<long> reads{0};
  std::atomic<int> closed{0};

 private:
  std::function<int(long)> script_;
};

ToneSet tone_set(const std::string& description, double record_seconds, double release = 0) {
  ToneSet t;
  t.description = description;
  t.toneType = "abTone";
  t.Atone = 1000;
  t.Btone = 1500;
  t.recordSeconds = record_seconds;
  t.releaseTime = release;
  t.ignoreAfter = 5;
  return t;
}

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_settings_ = current_settings();
    saved_chunk_ = chunk();
    set_chunk(CHUNK);
    update_settings([](Settings& s) {
      s.audio_sample_rate = 11025;
      s.audio_threshold = 100;
      s.max_vox_extend_seconds = 60;
      s.udp_audio_enabled = 0;
      s.audio_channel = "mono";
    });
    set_recording_finisher([this](const AlertPtr&, const std::vector<int16_t>& audio) {
      finished_blocks_ = static_cast<long>(audio.size() / CHUNK);
      finished_audio_ = audio;
      ++finished_;
    });
    tone_config_dict().replace_all({tone_set("Station 5", 2), tone_set("Station 6", 2)});
  }
  void TearDown() override {
    set_recording_finisher(nullptr);
    set_recording_source_factory(nullptr);
    set_newest_detection_entry_reader(nullptr);
    set_alert_hooks({});
    set_chunk(saved_chunk_);
    replace_settings(saved_settings_);
    tone_config_dict().replace_all({});
    std::lock_guard<std::mutex> lock(alert_list_lock);
    alert_list.clear();
  }

  // Lists a new alert for `record` and records it on this thread with `script`.
  AlertPtr record_with(const ToneSet& record, std::function<int(long)> script) {
    alert_ = Alert::create(PagerGroup{record.description, 1'741'529'223.0, ""}, record, false);
    {
      std::lock_guard<std::mutex> lock(alert_list_lock);
      alert_list.push_back(alert_);
    }
    source_ = nullptr;
    set_recording_source_factory([this, script](const RecordingSourceRequest&) {
      auto source = std::make_unique<ScriptedSource>(script);
      source_ = source.get();
      return source;
    });
    start_recording(alert_, record);
    return alert_;
  }
  bool listed() {
    std::lock_guard<std::mutex> lock(alert_list_lock);
    return !alert_list.empty();
  }

  AlertPtr alert_;
  ScriptedSource* source_ = nullptr;  // valid while start_recording runs
  long finished_blocks_ = -1;
  std::vector<int16_t> finished_audio_;
  int finished_ = 0;
  Settings saved_settings_;
  int saved_chunk_ = 2048;
};

struct LengthCase {
  std::string name;
  double record_seconds, release, max_vox;
  long loud_blocks;  // loud blocks at the start of the recording proper, then silence
  long expected_blocks;
};

TEST_F(RecordingTest, LengthIsTheMinimumPlusTheVoiceExtension) {
  const std::vector<LengthCase> cases = {
      // 10 s at 11025 Hz: bps 5.383, minimum 53, one block more.
      {"no release time", 10, 0, 60, 1000, 54},
      // Release 3 s (16.15 blocks): speech for 20 blocks, then 17 quiet blocks end it.
      {"release after speech", 2, 3, 60, 20, 37},
      // Continuous speech ends at the VOX limit: 5 s is 26.9 blocks, so 27 loud blocks.
      {"VOX limit", 2, 1, 5, 1000, 27},
      // VOX limit reached inside the minimum period: the recording ends with the minimum.
      {"VOX inside minimum", 10, 1, 2, 1000, 54},
  };
  for (const auto& c : cases) {
    update_settings([&](Settings& s) { s.max_vox_extend_seconds = c.max_vox; });
    finished_blocks_ = -1;
    // Read 0 is the voice that ends the wait for voice; the recording proper starts at read 1.
    record_with(tone_set("Station 5", c.record_seconds, c.release),
                [&](long n) { return n <= c.loud_blocks ? LOUD : 0; });
    EXPECT_EQ(finished_blocks_, c.expected_blocks) << c.name;
    EXPECT_FALSE(listed()) << c.name;
    EXPECT_FALSE(alert_->is_recording) << c.name;
  }
}

TEST_F(RecordingTest, WaitsForTheToneToEndAndForVoiceThenRecordsAnyway) {
  // The B tone is present for the first 4 reads; no voice ever comes.
  std::atomic<long> reads{0};
  set_newest_detection_entry_reader([&]() -> std::optional<double> {
    return reads < 4 ? 1500.0 : 0.0;
  });
  test::LogCapture log;
  record_with(tone_set("Station 5", 2), [&](long n) {
    reads = n + 1;
    return 0;
  });
  EXPECT_EQ(log.count("Tone still present - waiting for it to end: Station 5"), 4);
  EXPECT_EQ(log.count("threshold check completed after 51 iterations - proceeding to recording phase"), 1);
  // 4 tone blocks, 50 blocks of waiting for voice, then the minimum of 10 and one more.
  EXPECT_EQ(finished_blocks_, 11);
  EXPECT_EQ(reads.load(), 4 + 50 + 11);
  EXPECT_EQ(log.count("Recording ended at the minimum record period - no VOX extension due to release time") +
                log.count("Recording ended due to silence: quiet for 2.0s > release_time 0.0s"),
            1);
}

TEST_F(RecordingTest, AStackedToneSetRestartsTheRecordingWithTheFirstLengths) {
  test::LogCapture log;
  record_with(tone_set("Station 5", 2), [&](long n) {
    if (n == 5) {
      std::lock_guard<std::mutex> lock(alert_list_lock);
      alert_->add_pager_group(PagerGroup{"Station 6", 1'741'529'227.0, ""}, tone_set("Station 6", 30));
    }
    return LOUD;
  });
  EXPECT_TRUE(log.has("found a new tone to add to an existing alert thread - extending recording"));
  EXPECT_EQ(log.starting_with("Delay complete for restart recording: Station 6 (total: ").size(), 1u);
  // The audio before the restart is dropped; the minimum of Station 5 (10 blocks) and one
  // block more follow, as without a restart.
  EXPECT_EQ(finished_blocks_, 11);
  EXPECT_FALSE(alert_->restart_recording);
  EXPECT_EQ(alert_->get_all_descriptions(), (std::vector<std::string>{"Station 5", "Station 6"}));
}

TEST_F(RecordingTest, ADuplicateAbortProducesNothingAndReactivatesTheToneSet) {
  AlertHooks hooks;
  hooks.redundancy = [] { return RedundancyView{true, 30, "tracking.txt"}; };
  set_alert_hooks(hooks);
  tone_config_dict().set_active("Station 5", false);
  test::LogCapture log;
  record_with(tone_set("Station 5", 2), [&](long n) {
    if (n == 3) alert_->redundant_abort_requested = true;
    return LOUD;
  });
  EXPECT_EQ(finished_, 0);
  EXPECT_FALSE(listed());
  EXPECT_TRUE(log.has("Redundant duplicate detected - aborting recording for Station 5"));
  EXPECT_TRUE(log.has("Scheduled redundant tone reset for 'Station 5' after 0.0 seconds (recording aborted)"));
  bool active = false;
  for (int i = 0; i < 200 && !active; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    active = tone_config_dict().snapshot().front().Active;
  }
  EXPECT_TRUE(active);
}

TEST_F(RecordingTest, AFailingSourceEndsTheRecordingAndUnlistsTheAlert) {
  test::LogCapture log;
  record_with(tone_set("Station 5", 2), [&](long n) { return n == 3 ? ScriptedSource::THROW : LOUD; });
  EXPECT_TRUE(!log.starting_with("Error in start_recording\n").empty());
  EXPECT_EQ(finished_, 0);
  EXPECT_FALSE(listed());
  EXPECT_FALSE(alert_->is_recording);
}

// The station's own source: the blocks the detection loop read, from the one after the block in
// which the tones were recognised, even when the recording starts after the loop has read on
// (recognition or the recording thread came late).
TEST_F(RecordingTest, TheRecordingStartsWithTheBlockAfterTheOneTheTonesWereHeardIn) {
  set_network_mode(false);
  InputHistory& history = input_history();
  history.clear();
  // Each block with the detector's reading of it.
  auto add = [&](int value, double reading) {
    history.note_reading(history.append(std::vector<int16_t>(CHUNK, static_cast<int16_t>(value))), reading);
  };
  for (int i = 0; i < 5; ++i) add(7000, 1500);  // the tones
  ToneSet record = tone_set("Station 5", 2);
  record.heard_in_block = history.newest();
  // The B tone goes on for two more blocks. The detector has long moved on (it read a backlog
  // faster than real time and hears silence now): the tone's end is judged by the blocks read.
  set_newest_detection_entry_reader([] { return std::optional<double>(-99999); });
  for (int i = 0; i < 2; ++i) add(7000, 1500);
  add(0, -99999);   // the gap after the tones
  add(200, 310);    // the first voice: ends the wait for voice
  for (int i = 0; i < 20; ++i) add(1000 + i, 310);

  alert_ = Alert::create(PagerGroup{"Station 5", 1'741'529'223.0, ""}, record, false);
  {
    std::lock_guard<std::mutex> lock(alert_list_lock);
    alert_list.push_back(alert_);
  }
  start_recording(alert_, record);
  ASSERT_EQ(finished_blocks_, 11);
  EXPECT_EQ(finished_audio_.front(), 1000);
  EXPECT_EQ(finished_audio_.back(), 1010);
  history.clear();
}

TEST_F(RecordingTest, TheAlertCannotOpenItsSource) {
  alert_ = Alert::create(PagerGroup{"Station 5", 1'741'529'223.0, ""}, tone_set("Station 5", 2), false);
  {
    std::lock_guard<std::mutex> lock(alert_list_lock);
    alert_list.push_back(alert_);
  }
  set_recording_source_factory([](const RecordingSourceRequest&) -> std::unique_ptr<RecordingSource> {
    throw std::runtime_error("no device");
  });
  test::LogCapture log;
  start_recording(alert_, tone_set("Station 5", 2));
  EXPECT_TRUE(!log.starting_with("Error in start_recording\n").empty());
  EXPECT_FALSE(listed());
}

// The real after-recording steps in a scratch working folder, with the real ffmpeg: one MP3 per
// group named after it, no temporary file left, and the per-group notifications only for tone
// sets still in the table.
TEST_F(RecordingTest, AfterTheRecordingEveryGroupGetsItsFilesAndTableGroupsTheirNotices) {
  set_recording_finisher(nullptr);
  test::TempDir dir("recording");
  const auto previous_dir = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::filesystem::create_directories("audio");
  const bool had_ffmpeg = ffmpeg_available;
  ffmpeg_available = true;
  update_settings([](Settings& s) { s.mp3_bitrate = "32k"; });

  std::mutex m;
  std::vector<std::string> mailed;
  std::atomic<int> uploads{0};
  AlertHooks hooks;
  hooks.send_emails_for_pager_group = [&](const Alert&, const PagerGroup& g, const ToneSet&,
                                          const std::string& mp3) {
    std::lock_guard<std::mutex> lock(m);
    mailed.push_back(g.description + " " + mp3);
  };
  hooks.upload_files = [&](const Alert&, const std::vector<std::string>& files) {
    uploads = static_cast<int>(files.size());
  };
  set_alert_hooks(hooks);

  test::LogCapture log;
  record_with(tone_set("Station 5", 1), [&](long n) {
    if (n == 2) {
      std::lock_guard<std::mutex> lock(alert_list_lock);
      alert_->add_pager_group(PagerGroup{"Station 6", 1'741'529'227.0, ""}, tone_set("Station 6", 1));
    }
    if (n == 3) tone_config_dict().replace_all({tone_set("Station 5", 1)});  // Station 6 goes
    return (n % 2) ? LOUD : -LOUD;
  });

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator("audio")) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  const std::string t5 = audio_time_text(1'741'529'223.0), t6 = audio_time_text(1'741'529'227.0);
  EXPECT_EQ(files, (std::vector<std::string>{"Station_5_" + t5 + ".mp3", "Station_6_" + t6 + ".mp3"}));
  for (int i = 0; i < 300 && (uploads == 0 || mailed.empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(mailed, (std::vector<std::string>{"Station 5 ./audio/Station_5_" + t5 + ".mp3"}));
  }
  EXPECT_EQ(uploads, 2);
  EXPECT_EQ(log.starting_with("RECORDING COMPLETE for Alert(2 groups: Station 5, Station 6) at ").size(), 1u);

  std::filesystem::current_path(previous_dir);
  ffmpeg_available = had_ffmpeg;
}

}  // namespace
}  // namespace halvora
