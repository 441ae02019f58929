// Alerts: what a recognised tone set leads to. A detection either starts a new `Alert` (one
// recording, on a thread of its own) or joins an alert whose newest pager group is younger than
// the join window, so that tone sets paged back to back share one recording.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recognition/tone_set.hpp"

namespace halvora {

// Detections less than this many seconds after any group of a listed alert join that alert.
inline constexpr double ALERT_JOIN_WINDOW_SECONDS = 10;
// The stale sweep drops alerts whose newest group is this old.
inline constexpr double STALE_ALERT_SECONDS = 300;

// One tone set's part in one alert.
struct PagerGroup {
  std::string description;
  double alert_time = 0;         // seconds since the epoch
  std::string cvn_prealert_id;   // empty until the service returned one (0)
};

// True when the record asks for playback during recording.
bool asks_for_playback(const ToneSet& record);

class Alert;
using AlertPtr = std::shared_ptr<Alert>;

// Starts the recording of a new alert with the record that created it. The default runs
// start_recording (alerts/recording.hpp) on a new thread that nobody waits for.
using RecordingStarter = std::function<void(AlertPtr alert, const ToneSet& record)>;
// Replaces the starter (tests); an empty function restores the default.
void set_recording_starter(RecordingStarter starter);

class Alert : public std::enable_shared_from_this<Alert> {
 public:
  // Builds an alert with its initial group; `record` gives the playback flag. Use create() to
  // build one that records.
  Alert(PagerGroup initial, const ToneSet& record);
  // Builds the alert and, when `start` is true, starts its recording with `record` before it
  // returns.
  static AlertPtr create(PagerGroup initial, const ToneSet& record, bool start = true);

  // The pipeline's entry: one call per detection, on a thread of its own, with the detection's
  // copy of the record. Never throws.
  static void handle_tone_detection(ToneSet record);

  // Adds a stacked tone set. Called with alert_list_lock held.
  void add_pager_group(PagerGroup group, const ToneSet& record);

  // True when now minus the alert_time of any group is less than time_threshold seconds.
  bool is_recent(double time_threshold = ALERT_JOIN_WINDOW_SECONDS) const;
  double get_latest_time() const;
  std::vector<std::string> get_all_descriptions() const;
  // The groups in join order (a copy); the first is the primary group.
  std::vector<PagerGroup> pager_groups() const;
  PagerGroup primary_group() const;
  void set_cvn_prealert_id(std::size_t group_index, const std::string& id);
  double created_time() const { return created_time_; }

  // A copy of the group's current tone-table record; none for unknown tones and tone sets no
  // longer in the table.
  static std::optional<ToneSet> get_tone_dict_for_pager_group(const PagerGroup& group);

  // Unlists the alert if it is still listed; harmless when called twice; never throws.
  void remove_from_alert_list();

  // "Alert({count} groups: {descriptions})".
  std::string text() const;
  // "Alert(pager_groups={groups}, created_time={created_time})".
  std::string detailed_text() const;

  std::string audio_filename() const;
  void set_audio_filename(const std::string& path);

  // Flags shared between the detection threads, the duplicate check and the recording thread.
  std::atomic<bool> is_recording{false};
  std::atomic<bool> restart_recording{false};
  std::atomic<bool> redundant_abort_requested{false};
  std::atomic<bool> playback_during_record{false};
  // The joining record that goes with restart_recording: published before the flag is raised,
  // taken (and cleared) by the recording loop after it has seen the flag.
  std::optional<ToneSet> take_restart_tone_dict();

 private:
  mutable std::mutex m_;  // the alert's own lock: groups, restart record, file name
  std::vector<PagerGroup> pager_groups_;
  std::optional<ToneSet> restart_tone_dict_;
  std::string audio_filename_;
  const double created_time_;
};

// The active alerts in creation order, guarded by alert_list_lock.
extern std::mutex alert_list_lock;
extern std::vector<AlertPtr> alert_list;

// The process-wide ActiveAlertsProvider reader of alert_list (descriptions per alert).
std::vector<std::vector<std::string>> read_alert_list_descriptions();
// Installs that reader as the active-alerts provider (start-up).
void install_active_alerts_provider();

// The stale sweep: keeps only alerts whose newest group is less than 300 s old. Never throws.
void clear_stale_alerts();

// Sleeps `delay` seconds, then sets Active on the tone set `description` again.
void reset_tones(double delay, const std::string& description);

// True when the newest detection-buffer entry is the record's B tone or long tone.
bool is_tone_still_present(const ToneSet& record);
// True when the detection-buffer entry `entry` (of any block) is the record's B tone or long
// tone, within the tone set's tolerance (the unknown-tone tolerance for an unknown tone).
bool is_tone_heard_in(const ToneSet& record, double entry);

// The playback token: "" when free, else the primary description of the alert that plays.
extern std::mutex playback_token_lock;
extern std::string playback_token;
// Frees the token if `description` holds it.
void free_playback_token(const std::string& description);

// Seconds since the epoch for alert times, the join window and the stale sweep. Replaceable
// so that tests can move time; an empty function restores the wall clock.
void set_alert_clock(std::function<double()> clock);
double alert_now();

// The newest entry of the live detection buffer (none when there is no buffer yet). Installed
// at start-up by the detection loop's owner.
void set_newest_detection_entry_reader(std::function<std::optional<double>()> reader);

}  // namespace halvora
