// Alerts: joining within the join window, the hold-off of a detected tone set, the stale sweep,
// the restart signal of stacked tone sets and the tone-still-present test. Time is an injected
// clock; recordings are replaced by a starter that only counts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "alerts/active_alerts.hpp"
#include "alerts/alert.hpp"
#include "alerts/alert_hooks.hpp"
#include "core/events.hpp"
#include "core/settings.hpp"
#include "support/log_capture.hpp"

namespace halvora {
namespace {

// The default hold-off of 1000 s is far longer than a test, so a detected tone set is not
// reactivated unless the test asks for a short time.
ToneSet tone_set(const std::string& description, double ignore_after = 1000) {
  ToneSet t;
  t.description = description;
  t.toneType = "abTone";
  t.Atone = 1000;
  t.Btone = 1500;
  t.ignoreAfter = ignore_after;
  return t;
}

// Polls for up to 3 s, for effects that arrive from another thread, and looks one last time before
// giving up.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 300; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Replaces the clock, the recording starter and the event sink with versions that write into this
// object, and fills the tone table with known records. Tests then move time by hand and read what
// the alert code did from the alert list, recordings_ and status_lines_.
class AlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_settings_ = current_settings();
    set_alert_clock([this] { return now_.load(); });
    set_recording_starter([this](AlertPtr, const ToneSet& record) {
      // The starter and the sink may be called from threads of the alert code, so both fill their
      // lists under m_.
      std::lock_guard<std::mutex> lock(m_);
      recordings_.push_back(record.description);
    });
    set_event_sink([this](const std::string& name, const nlohmann::json& data) {
      std::lock_guard<std::mutex> lock(m_);
      if (name == "status_line") status_lines_.push_back(data.at("message"));
    });
    // A known tone set must be in this table for its detection to make an alert, so each
    // description the tests expect to succeed is listed here.
    tone_config_dict().replace_all({tone_set("Station 5"), tone_set("Station 6"),
                                    tone_set("Station 7"), tone_set("Quick", 0.2),
                                    tone_set("Immediate", -1)});
    clear_list();
  }
  void TearDown() override {
    clear_list();
    // The installed functions hold a pointer to this object or to a test's local variables, so
    // they are taken out before the object goes.
    set_alert_clock(nullptr);
    set_recording_starter(nullptr);
    set_event_sink(nullptr);
    set_alert_hooks({});
    set_newest_detection_entry_reader(nullptr);
    set_active_alerts_provider(nullptr);
    replace_settings(saved_settings_);
    tone_config_dict().replace_all({});
  }
  static void clear_list() {
    std::lock_guard<std::mutex> lock(alert_list_lock);
    alert_list.clear();
  }
  static std::vector<std::vector<std::string>> listed() { return read_alert_list_descriptions(); }
  // Tells whether the record in the shared table is ready to be detected; a description that is
  // not in the table gives false.
  bool active(const std::string& description) {
    return tone_config_dict().with_lock([&](const std::vector<ToneSet>& records) {
      for (const auto& r : records) {
        if (r.description == description) return r.Active;
      }
      return false;
    });
  }
  void detect_at(double t, const ToneSet& record) {
    // The clock is set first because the detection takes its time from it. Since now_ keeps the
    // new value, offsets given as now_ + x in successive calls add up.
    now_ = t;
    Alert::handle_tone_detection(record);
  }

  // Moves only when a test sets it; atomic because other threads may read it through the alert
  // clock.
  std::atomic<double> now_{1'741'529'223.0};
  std::mutex m_;
  std::vector<std::string> recordings_;
  std::vector<std::string> status_lines_;
  Settings saved_settings_;
};

// One run of detections: the seconds after the start at which each tone set is heard, and the
// descriptions expected in each alert.
struct JoinCase {
  std::vector<double> offsets;
  std::vector<std::vector<std::string>> expected;
};

TEST_F(AlertTest, DetectionsJoinAnAlertWhileWithinTenSecondsOfAnyGroup) {
  const std::vector<std::string> names = {"Station 5", "Station 6", "Station 7"};
  // The distance to the nearest group counts, not to the first: at 0, 8, 16 the third is 16 s
  // after the first but 8 s after the second, so it joins. Exactly 10 s is already too late, while
  // 9.9 s joins.
  const std::vector<JoinCase> cases = {
      {{0, 4}, {{"Station 5", "Station 6"}}},
      {{0, 8, 16}, {{"Station 5", "Station 6", "Station 7"}}},
      {{0, 12}, {{"Station 5"}, {"Station 6"}}},
      {{0, 10}, {{"Station 5"}, {"Station 6"}}},
      {{0, 9.9}, {{"Station 5", "Station 6"}}},
  };
  for (const auto& c : cases) {
    clear_list();
    recordings_.clear();
    const double start = now_;
    // The same tone sets are detected again in each case although their hold-off still runs, so
    // handle_tone_detection itself does not refuse a tone set that is held back.
    for (std::size_t i = 0; i < c.offsets.size(); ++i) detect_at(start + c.offsets[i], tone_set(names[i]));
    EXPECT_EQ(listed(), c.expected) << "offsets " << c.offsets.back();
    // One recording per alert, started by the tone set that created it.
    std::vector<std::string> firsts;
    for (const auto& alert : c.expected) firsts.push_back(alert.front());
    EXPECT_EQ(recordings_, firsts);
    now_ = start + 1000;
  }
}

TEST_F(AlertTest, ADetectionTellsTheGuiAndLogsItsSteps) {
  test::LogCapture log;
  detect_at(now_, tone_set("Station 5"));
  detect_at(now_ + 4, tone_set("Station 6"));
  // The joining tone set is announced too, although it starts neither an alert nor a recording of
  // its own.
  ASSERT_EQ(status_lines_.size(), 2u);
  EXPECT_EQ(status_lines_[0].rfind("Station 5 page received at ", 0), 0u);
  EXPECT_EQ(status_lines_[0].back(), '\n');
  EXPECT_EQ(log.count("found a new tone to add to an existing alert thread - killing this one"), 1);
  EXPECT_EQ(log.starting_with("starting new alert at ").size(), 1u);
  EXPECT_EQ(log.starting_with("Alert detected: Station 6 at ").size(), 1u);
}

TEST_F(AlertTest, ATonSetIsHeldBackForItsIgnoreAfterTime) {
  detect_at(now_, tone_set("Quick", 0.2));
  EXPECT_FALSE(active("Quick"));
  // The injected clock stands still here, so the hold-off of 0.2 s must run on real time.
  EXPECT_TRUE(eventually([&] { return active("Quick"); }));

  test::LogCapture log;
  // A negative ignoreAfter means no hold-off: the record is made active again at once.
  detect_at(now_ + 100, tone_set("Immediate", -1));
  EXPECT_TRUE(eventually([&] { return active("Immediate"); }));
  EXPECT_TRUE(log.has("Scheduled immediate tone reactivation for 'Immediate'"));

  // A long hold-off stays in force.
  detect_at(now_ + 200, tone_set("Station 5"));
  // 300 ms is longer than the hold-off of "Quick" but far below the 1000 s of this record.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(active("Station 5"));
}

TEST_F(AlertTest, ATonSetMissingFromTheTableMakesNoAlert) {
  test::LogCapture log;
  // The failure stays inside handle_tone_detection: it ends in the log, and nothing is thrown at
  // the caller.
  detect_at(now_, tone_set("Gone"));
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(!log.starting_with("Error in alert processing\n").empty());
}

TEST_F(AlertTest, ReactivationOfARemovedTonSetChangesNothing) {
  test::LogCapture log;
  // Called directly with no wait, as when a tone set is renamed or removed while its hold-off is
  // running.
  reset_tones(0, "Gone");
  EXPECT_TRUE(log.has(
      "Cannot reactivate 'Gone' - not found in current configuration (may have been renamed or "
      "removed)"));
}

TEST_F(AlertTest, UnknownTonesJoinAndRecordButAreNotHeldBack) {
  ToneSet unknown = tone_set("Unknown_1500");
  // This flag is what makes the difference from "Gone" above: the description is not in the table
  // either, yet an alert is made.
  unknown.unknown_tone = true;
  detect_at(now_, unknown);
  EXPECT_EQ(listed(), (std::vector<std::vector<std::string>>{{"Unknown_1500"}}));
  EXPECT_EQ(status_lines_.size(), 1u);
}

TEST_F(AlertTest, TheStaleSweepDropsAlertsWhoseNewestGroupIs300SecondsOld) {
  const double start = now_;
  detect_at(start, tone_set("Station 5"));
  detect_at(start + 5, tone_set("Station 6"));
  // The first group is now 304.9 s old and the second 299.9 s. The alert stays because only the
  // newest group counts; at exactly 300 s, below, it goes.
  now_ = start + 5 + 299.9;
  clear_stale_alerts();
  EXPECT_EQ(listed().size(), 1u);
  now_ = start + 5 + 300;
  clear_stale_alerts();
  EXPECT_TRUE(listed().empty());
  // A later detection starts a new alert.
  detect_at(start + 400, tone_set("Station 7"));
  EXPECT_EQ(listed(), (std::vector<std::vector<std::string>>{{"Station 7"}}));
}

TEST_F(AlertTest, AGroupJoiningWhileRecordingSignalsARestartWithItsRecord) {
  detect_at(now_, tone_set("Station 5"));
  AlertPtr alert;
  {
    // The lock covers only the reading of the list; the copied pointer is used after it is
    // released.
    std::lock_guard<std::mutex> lock(alert_list_lock);
    alert = alert_list.front();
  }
  // Joining during the waits: no restart.
  detect_at(now_ + 1, tone_set("Station 6"));
  EXPECT_FALSE(alert->restart_recording);
  // Set by hand, because the replaced starter only notes the name and never records.
  alert->is_recording = true;
  ToneSet joining = tone_set("Station 7");
  // One joining group with this setting turns playback on for the whole alert, though the earlier
  // groups did not ask for it.
  joining.playbackDuringRecord = 1;
  detect_at(now_ + 1, joining);
  EXPECT_TRUE(alert->restart_recording);
  EXPECT_TRUE(alert->playback_during_record);
  // Taking the record also clears it, so one signal yields one restart and the second call below
  // finds nothing.
  const auto taken = alert->take_restart_tone_dict();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->description, "Station 7");
  EXPECT_FALSE(alert->take_restart_tone_dict());
  EXPECT_EQ(alert->text(), "Alert(3 groups: Station 5, Station 6, Station 7)");
}

TEST_F(AlertTest, RemovalFromTheListIsHarmlessTwice) {
  detect_at(now_, tone_set("Station 5"));
  AlertPtr alert;
  {
    std::lock_guard<std::mutex> lock(alert_list_lock);
    alert = alert_list.front();
  }
  // has_active_alerts answers through this provider, which TearDown takes out again.
  install_active_alerts_provider();
  EXPECT_TRUE(has_active_alerts());
  test::LogCapture log;
  alert->remove_from_alert_list();
  // The second call finds the alert already gone and logs nothing, hence the count of 1.
  alert->remove_from_alert_list();
  EXPECT_EQ(log.count("Removed Alert(1 groups: Station 5) from alert list"), 1);
  EXPECT_FALSE(has_active_alerts());
}

TEST_F(AlertTest, HandOffsGoThroughTheHooks) {
  update_settings([](Settings& s) { s.cvn_api_key = "KEY"; });
  std::promise<ToneSet> before;
  std::atomic<int> tracked{0};
  AlertHooks hooks;
  hooks.redundancy = [] { return RedundancyView{true, 0, "tracking.txt"}; };
  hooks.update_tracking_file = [&](const std::string&, double) { ++tracked; };
  // Returns its two inputs joined, so "T1/KEY" at the end proves that both the record's tone id
  // and the key from the settings arrived.
  hooks.cvn_prealert = [](const std::string& id, double, const std::string& key) {
    return id + "/" + key;
  };
  hooks.send_emails = [&](const Alert&, const ToneSet& record, const std::string& type) {
    // A promise can be set only once, so e-mails of another type must not reach it.
    if (type == "before") before.set_value(record);
  };
  set_alert_hooks(hooks);
  ToneSet record = tone_set("Station 5");
  record.cvnToneId = "T1";
  detect_at(now_, record);
  auto future = before.get_future();
  // The wait is bounded so that a hook that is never called fails the test instead of blocking it.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const ToneSet sent = future.get();
  // The hook receives the record with its subject already filled in: the default text, with the
  // time in place of the [t] tag.
  EXPECT_EQ(sent.emailSubject.rfind("Station 5 Page Received at ", 0), 0u);
  EXPECT_EQ(sent.emailSubject.find("[t]"), std::string::npos);
  EXPECT_EQ(tracked, 1);
  AlertPtr alert;
  {
    std::lock_guard<std::mutex> lock(alert_list_lock);
    alert = alert_list.front();
  }
  // The id may be stored after the e-mail hook has run, so it is polled for and not read once.
  EXPECT_TRUE(eventually([&] { return alert->primary_group().cvn_prealert_id == "T1/KEY"; }));
}

// What the newest detection entry holds, with nullopt for none, and whether the tone set given by
// `description` should count as still sounding.
struct PresenceCase {
  std::optional<double> newest;
  std::string description;
  bool unknown;
  bool present;
};

TEST_F(AlertTest, ToneStillPresentLooksAtTheNewestEntryAgainstBOrLongTone) {
  ToneSet long_tone = tone_set("Station 6");
  long_tone.Btone = 0;
  long_tone.longTone = 800;
  tone_config_dict().replace_all({tone_set("Station 5"), long_tone});
  update_settings([](Settings& s) { s.unknown_tone_tolerance = 0.05; });
  // The allowed distance is a share of the tone: against 1500, 1525 is 1.7 % off and passes, 1540
  // is 2.7 % off and fails. With the unknown-tone tolerance of 0.05, 1560 is 4 % off and passes.
  // Station 6 has no B tone, so 805 is measured against its long tone of 800.
  const std::vector<PresenceCase> cases = {
      {std::nullopt, "Station 5", false, false},
      {-99999, "Station 5", false, false},
      {0, "Station 5", false, false},
      {1500, "Station 5", false, true},
      {1525, "Station 5", false, true},    // within 2 %
      {1540, "Station 5", false, false},   // beyond 2 %
      {1000, "Station 5", false, false},   // the A tone is never tested
      {1500, "Removed", false, false},
      {805, "Station 6", false, true},
      {1560, "Whatever", true, true},      // unknown tones use the unknown-tone tolerance
  };
  for (const auto& c : cases) {
    set_newest_detection_entry_reader([&] { return c.newest; });
    // "Removed" has a matching B tone but is missing from the table, which is enough to report it
    // as gone; the unknown tone is judged without being in the table.
    ToneSet record = c.description == "Station 6" ? long_tone : tone_set(c.description);
    record.unknown_tone = c.unknown;
    EXPECT_EQ(is_tone_still_present(record), c.present)
        << c.description << " " << c.newest.value_or(-1);
  }
}

}  // namespace
}  // namespace halvora
