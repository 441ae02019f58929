/*
 * Turns each detection into a new alert or a further group of a recent one, and owns the list of
 * alerts that both cases work on. handle_tone_detection deactivates a known tone set and schedules
 * its reactivation, runs the command and page hooks, then searches the list under alert_list_lock.
 * A match goes to add_pager_group, which signals a running recording to restart with the joining
 * record; otherwise create starts a recording and the alert is listed. Slow work runs on detached
 * threads that own copies of their data. Clock, hooks, buffer reader and recording starter can be
 * replaced, and each is copied under its mutex and called outside it.
 */
#include "alerts/alert.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "alerts/active_alerts.hpp"
#include "alerts/alert_command.hpp"
#include "alerts/alert_emails.hpp"
#include "alerts/alert_hooks.hpp"
#include "alerts/audio_files.hpp"
#include "alerts/recording.hpp"
#include "alerts/template_tags.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/number_text.hpp"
#include "core/settings.hpp"
#include "core/text_case.hpp"

namespace halvora {

// Lock order: this lock comes first, then an alert's own m_, as when a detection joins an alert or
// the list is read. Code that holds m_ must not wait for this lock, or the two could deadlock.
std::mutex alert_list_lock;
std::vector<AlertPtr> alert_list;
std::mutex playback_token_lock;
std::string playback_token;

namespace {

std::mutex hooks_mutex;
// Callers hold hooks_mutex while they use the returned reference; code elsewhere works on the copy
// that alert_hooks() gives out.
AlertHooks& installed_hooks() {
  static AlertHooks hooks;
  return hooks;
}

// Guards the three replaceable functions below. They are copied out under it and called after it
// is released, so a slow one does not hold up the others.
std::mutex injection_mutex;
std::function<double()> alert_clock;
std::function<std::optional<double>()> newest_entry_reader;
RecordingStarter recording_starter;

// Nobody joins the thread, so `work` must own what it uses by value. Creating the thread can
// throw, which is why callers wrap the call, and an exception that escapes `work` would end the
// process.
void start_daemon(std::function<void()> work) { std::thread(std::move(work)).detach(); }

// Starts the service pre-alert of group `index` on a thread of its own.
void start_prealert(const AlertPtr& alert, std::size_t index, const std::string& cvn_tone_id,
                    double alert_time, const std::string& description, bool stacked) {
  // Hooks and key are read on the calling thread, so the request uses the settings in force at the
  // detection even if they change before the thread runs.
  const AlertHooks hooks = alert_hooks();
  const std::string key = current_settings().cvn_api_key;
  start_daemon([alert, index, cvn_tone_id, alert_time, description, stacked, hooks, key] {
    try {
      if (!hooks.cvn_prealert) return;
      // The captured pointer keeps the alert alive until the service answers. The index still
      // names the same group then, because groups are only appended.
      alert->set_cvn_prealert_id(index, hooks.cvn_prealert(cvn_tone_id, alert_time, key));
      HLV_INFO("Sent prealert for {} tone: {}", stacked ? "stacked" : "initial", description);
    } catch (...) {
      if (stacked) {
        HLV_EXCEPTION("Error sending prealert for stacked tone");
      } else {
        HLV_EXCEPTION("Error sending prealert for initial tone");
      }
    }
  });
}

void default_recording_starter(AlertPtr alert, const ToneSet& record) {
  // std::thread stores its own copy of `record`, so the caller's reference need not outlive this
  // call.
  std::thread(start_recording, std::move(alert), record).detach();
}

}  // namespace

AlertHooks alert_hooks() {
  std::lock_guard<std::mutex> lock(hooks_mutex);
  return installed_hooks();
}

// Replaces the whole set. To change single hooks, take a copy with alert_hooks(), alter it and
// install that.
void set_alert_hooks(AlertHooks hooks) {
  std::lock_guard<std::mutex> lock(hooks_mutex);
  installed_hooks() = std::move(hooks);
}

void set_alert_clock(std::function<double()> clock) {
  std::lock_guard<std::mutex> lock(injection_mutex);
  alert_clock = std::move(clock);
}

double alert_now() {
  std::function<double()> clock;
  {
    std::lock_guard<std::mutex> lock(injection_mutex);
    clock = alert_clock;
  }
  return clock ? clock() : unix_time();
}

void set_newest_detection_entry_reader(std::function<std::optional<double>()> reader) {
  std::lock_guard<std::mutex> lock(injection_mutex);
  newest_entry_reader = std::move(reader);
}

void set_recording_starter(RecordingStarter starter) {
  std::lock_guard<std::mutex> lock(injection_mutex);
  recording_starter = std::move(starter);
}

bool asks_for_playback(const ToneSet& record) {
  // The record carries playback as one number (absent, empty and 0 all read as 0).
  return record.playbackDuringRecord == 1;
}

// ---- Alert ------------------------------------------------------------------------------

Alert::Alert(PagerGroup initial, const ToneSet& record) : created_time_(alert_now()) {
  // The first group is there from construction and none is ever removed, so the methods that call
  // front() need no check for an empty list.
  pager_groups_.push_back(std::move(initial));
  playback_during_record = asks_for_playback(record);
}

AlertPtr Alert::create(PagerGroup initial, const ToneSet& record, bool start) {
  auto alert = std::make_shared<Alert>(std::move(initial), record);
  if (start) {
    RecordingStarter starter;
    {
      std::lock_guard<std::mutex> lock(injection_mutex);
      starter = recording_starter;
    }
    // The starter runs on the calling thread, before create returns. handle_tone_detection calls
    // create with alert_list_lock held, so a starter must neither block nor take that lock itself.
    if (starter) {
      starter(alert, record);
    } else {
      default_recording_starter(alert, record);
    }
  }
  return alert;
}

void Alert::add_pager_group(PagerGroup group, const ToneSet& record) {
  // Both values are copied before `group` is moved into the list, since the steps below still need
  // them.
  const std::string description = group.description;
  const double group_time = group.alert_time;
  std::size_t index = 0;
  {
    std::lock_guard<std::mutex> lock(m_);
    pager_groups_.push_back(std::move(group));
    // Read under the same lock as the append, so that a group joining at the same time cannot
    // shift the index handed to the pre-alert.
    index = pager_groups_.size() - 1;
  }
  // Only ever raises the flag: a joining tone set that does not ask for playback leaves an earlier
  // request standing.
  if (asks_for_playback(record)) playback_during_record = true;

  const Settings s = current_settings();
  if (!record.cvnToneId.empty() && !s.cvn_api_key.empty()) {
    try {
      start_prealert(shared_from_this(), index, record.cvnToneId, group_time, description, true);
    } catch (...) {
      HLV_EXCEPTION("Error starting prealert thread for stacked tone");
    }
  }

  // A joining detection returns before the "before" e-mails of a new alert are sent, so its early
  // text e-mail goes out here. Tone sets set to "after record" get none at this point.
  if ((record.textEmailSend == "before record" || record.textEmailSend == "both") &&
      !trimmed(record.textEmails).empty()) {
    try {
      const double now = alert_now();
      std::string subject = record.emailSubject.empty() ? "Alert: [d]" : record.emailSubject;
      std::string body = record.emailBody.empty() ? "[d] page received at [t]" : record.emailBody;
      subject = apply_template_tags(subject, description, now);
      body = apply_template_tags(body, description, now);
      const AlertHooks hooks = alert_hooks();
      // Only the list's mailboxes; with none left there is nothing to send.
      const std::string to = tone_set_mailboxes(record.textEmails, description);
      if (!to.empty()) {
        // Runs on its own thread because the caller holds alert_list_lock, and a slow mail server
        // would otherwise stall other detections.
        if (hooks.send_mail) {
          start_daemon([hooks, to, subject, body] {
            try {
              hooks.send_mail(to, subject, body);
            } catch (...) {
              HLV_EXCEPTION("Error sending text email for stacked tone");
            }
          });
        }
        HLV_INFO("Sent text email for stacked tone: {}", description);
      }
    } catch (...) {
      HLV_EXCEPTION("Error sending text email for stacked tone");
    }
  }

  // Without a running recording there is nothing to restart; the group has already joined above.
  if (is_recording) {
    HLV_INFO("Signaling recording thread to restart for stacked tone: {}", description);
    {
      std::lock_guard<std::mutex> lock(m_);
      // Stored before the flag is raised, so a recording loop that sees the flag finds the record.
      // If two tone sets join before it looks, the later record replaces the earlier one.
      restart_tone_dict_ = record;
    }
    restart_recording = true;
  }
}

std::optional<ToneSet> Alert::take_restart_tone_dict() {
  std::lock_guard<std::mutex> lock(m_);
  std::optional<ToneSet> taken = std::move(restart_tone_dict_);
  // A moved-from optional still holds a value, so without this reset the next call would return an
  // emptied record instead of none.
  restart_tone_dict_.reset();
  return taken;
}

// The comparison is strict. With groups at 100 and 108 and a threshold of 10, the alert is recent
// at 117 (117 - 108 = 9) but no longer at 118, where the difference is exactly 10.
bool Alert::is_recent(double time_threshold) const {
  const double now = alert_now();
  std::lock_guard<std::mutex> lock(m_);
  return std::any_of(pager_groups_.begin(), pager_groups_.end(), [&](const PagerGroup& g) {
    return now - g.alert_time < time_threshold;
  });
}

// Takes the maximum rather than the last group: a detection notes its time before it waits for the
// list lock, so groups can join out of time order.
double Alert::get_latest_time() const {
  std::lock_guard<std::mutex> lock(m_);
  double latest = pager_groups_.front().alert_time;
  for (const auto& g : pager_groups_) latest = std::max(latest, g.alert_time);
  return latest;
}

std::vector<std::string> Alert::get_all_descriptions() const {
  std::lock_guard<std::mutex> lock(m_);
  std::vector<std::string> out;
  out.reserve(pager_groups_.size());
  for (const auto& g : pager_groups_) out.push_back(g.description);
  return out;
}

std::vector<PagerGroup> Alert::pager_groups() const {
  std::lock_guard<std::mutex> lock(m_);
  return pager_groups_;
}

PagerGroup Alert::primary_group() const {
  std::lock_guard<std::mutex> lock(m_);
  return pager_groups_.front();
}

// Called from the pre-alert thread once the service has answered; an index beyond the groups is
// ignored.
void Alert::set_cvn_prealert_id(std::size_t group_index, const std::string& id) {
  std::lock_guard<std::mutex> lock(m_);
  if (group_index < pager_groups_.size()) pager_groups_[group_index].cvn_prealert_id = id;
}

// Finds the first record with the same description and copies it while the table is locked, so the
// result stays valid when the table changes afterwards.
std::optional<ToneSet> Alert::get_tone_dict_for_pager_group(const PagerGroup& group) {
  return tone_config_dict().with_lock([&](const std::vector<ToneSet>& records) {
    for (const auto& r : records) {
      if (r.description == group.description) return std::optional<ToneSet>(r);
    }
    return std::optional<ToneSet>();
  });
}

void Alert::remove_from_alert_list() {
  try {
    bool removed = false;
    {
      std::lock_guard<std::mutex> lock(alert_list_lock);
      // Matches by identity, not by description, because two listed alerts can carry the same
      // descriptions.
      const auto it = std::find_if(alert_list.begin(), alert_list.end(),
                                   [&](const AlertPtr& a) { return a.get() == this; });
      if (it != alert_list.end()) {
        // This drops the list's reference. The caller must hold an AlertPtr of its own, since
        // text() still reads this alert afterwards.
        alert_list.erase(it);
        removed = true;
      }
    }
    // Logged after the list lock is released, so formatting and logging do not hold up detections.
    if (removed) HLV_INFO("Removed {} from alert list", text());
  } catch (...) {
    HLV_EXCEPTION("Error in remove_from_alert_list");
  }
}

// Locks m_ through get_all_descriptions, so it must not be called with m_ held: the mutex is not
// recursive.
std::string Alert::text() const {
  const auto descriptions = get_all_descriptions();
  return fmt::format("Alert({} groups: {})", descriptions.size(), fmt::join(descriptions, ", "));
}

std::string Alert::detailed_text() const {
  std::vector<std::string> groups;
  // Works on a copy of the groups, so m_ is free while the text is built. A group without a
  // pre-alert id shows "0".
  for (const auto& g : pager_groups()) {
    groups.push_back(fmt::format("PagerGroup(description={}, alert_time={}, cvn_prealert_id={})",
                                 g.description, format_decimal(g.alert_time),
                                 g.cvn_prealert_id.empty() ? "0" : g.cvn_prealert_id));
  }
  return fmt::format("Alert(pager_groups=[{}], created_time={})", fmt::join(groups, ", "),
                     format_decimal(created_time_));
}

std::string Alert::audio_filename() const {
  std::lock_guard<std::mutex> lock(m_);
  return audio_filename_;
}

void Alert::set_audio_filename(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_);
  audio_filename_ = path;
}

// ---- handling one detection -------------------------------------------------------------

void Alert::handle_tone_detection(ToneSet record) {
  try {
    const double alert_time = alert_now();
    const std::string description = record.description;
    const bool unknown = record.unknown_tone;
    HLV_INFO("Alert detected: {} at {}", description, people_time_text(alert_time));
    const Settings s = current_settings();
    const AlertHooks hooks = alert_hooks();

    // Needs the setting as well as a key that is more than blanks. The bridge runs to its end here
    // before the worker thread starts.
    if (unknown && s.create_cvn_pager_group_on_unknown_tone != 0 && !trimmed(s.cvn_api_key).empty()) {
      if (hooks.cvn_install_unknown_tone_bridge) hooks.cvn_install_unknown_tone_bridge(record);
      if (hooks.cvn_unknown_tone_worker) {
        start_daemon([worker = hooks.cvn_unknown_tone_worker, record] { worker(record); });
      }
    }

    if (!unknown) {
      // Deactivation comes before reactivation is scheduled; the other way round, an immediate
      // reactivation could run first and leave the tone set off. A tone set missing from the table
      // ends the detection here, through the outer handler, with no command and no alert.
      if (!tone_config_dict().set_active(description, false)) {
        throw std::runtime_error("tone set '" + description + "' is not in the tone table");
      }
      HLV_DEBUG("Tone {} deactivated", description);

      // Built from the same description and time as the audio paths, so the name in the mail
      // matches the recording's file. The tags are filled in this detection's own copy of the
      // record, which the hooks and the recording then receive.
      const std::string wav_name = audio_base_name(description, alert_time) + ".wav";
      record.emailSubject = apply_template_tags(record.emailSubject, description, alert_time, wav_name);
      record.emailBody = apply_template_tags(record.emailBody, description, alert_time, wav_name);

      try {
        // -1 means no pause at all. Any other value is a delay in seconds: 60 keeps the tone set
        // inactive for a minute, while 0 skips the sleep in reset_tones.
        if (record.ignoreAfter == -1) {
          start_daemon([description] { reset_tones(0, description); });
          HLV_DEBUG("Scheduled immediate tone reactivation for '{}'", description);
        } else {
          const double delay = record.ignoreAfter;
          start_daemon([delay, description] { reset_tones(delay, description); });
          HLV_INFO("Scheduled tone reactivation for '{}' after {} seconds", description,
                   format_decimal(delay));
        }
      } catch (...) {
        HLV_EXCEPTION("Error in handle_tone_detection");
      }
    }

    // Has a handler of its own so that a command that cannot be started does not cost the alert
    // its recording. The status line shares the block and is skipped in that case.
    try {
      if (command_is_set(record.alertCommand)) {
        run_alert_command(record.alertCommand, description, alert_time,
                          audio_paths(description, alert_time).wav);
      }
      emit_status_line(description + " page received at " + people_time_text(alert_now()) + "\n");
    } catch (...) {
      HLV_EXCEPTION("Error in handle_tone_detection");
    }
    try {
      if (hooks.page_received) hooks.page_received(record, alert_time);
    } catch (...) {
      HLV_EXCEPTION("Error publishing the page");
    }

    PagerGroup group{description, alert_time, ""};

    const RedundancyView redundancy = hooks.redundancy ? hooks.redundancy() : RedundancyView{};
    // With no delay the detection is recorded in the tracking file at once; with a delay, the
    // duplicate check further down runs instead.
    if (redundancy.configured && redundancy.redundant_delay == 0) {
      HLV_INFO("Adding tone {} to redundant tracking file {}", description,
               redundancy.tone_tracking_file);
      if (hooks.update_tracking_file) hooks.update_tracking_file(description, alert_time);
    }

    AlertPtr alert;
    {
      // The list is held only while the detection joins an alert or lists a new one; the
      // notifications below start without it.
      std::lock_guard<std::mutex> lock(alert_list_lock);
      for (const auto& listed : alert_list) {
        // The first match in creation order wins. Search and insertion share one hold of the lock,
        // so two simultaneous detections cannot both find nothing and start two recordings.
        if (listed->is_recent(ALERT_JOIN_WINDOW_SECONDS)) {
          HLV_INFO("found a new tone to add to an existing alert thread - killing this one");
          listed->add_pager_group(std::move(group), record);
          return;
        }
      }
      HLV_INFO("starting new alert at {}", format_decimal(alert_time));
      // The recording thread may already be running before the next line lists the alert. A
      // recording that ends at once still waits for the list lock in remove_from_alert_list, so it
      // cannot try to unlist the alert too early.
      alert = create(group, record, true);
      alert_list.push_back(alert);
    }

    if (redundancy.configured && redundancy.redundant_delay != 0 && hooks.delayed_duplicate_check) {
      start_daemon([alert, check = hooks.delayed_duplicate_check, description, alert_time] {
        try {
          // Sets the flag only when the check reports true and never clears it, so an abort asked
          // for elsewhere stays in force.
          if (check(description, alert_time)) alert->redundant_abort_requested = true;
        } catch (...) {
          HLV_EXCEPTION("Error in delayed redundancy check");
        }
      });
    }
    if (!unknown && !s.cvn_api_key.empty() && !record.cvnToneId.empty()) {
      // Index 0 is the primary group, which the constructor put in place.
      start_prealert(alert, 0, record.cvnToneId, alert_time, description, false);
    }
    try {
      if (hooks.send_emails) {
        hooks.send_emails(*alert, record, "before");
      }
    } catch (...) {
      HLV_EXCEPTION("Error in handle_tone_detection");
    }
  } catch (...) {
    HLV_EXCEPTION("Error in alert processing");
  }
}

// ---- the list, the sweep, reactivation and the tone test -------------------------------

std::vector<std::vector<std::string>> read_alert_list_descriptions() {
  std::lock_guard<std::mutex> lock(alert_list_lock);
  std::vector<std::vector<std::string>> out;
  out.reserve(alert_list.size());
  for (const auto& alert : alert_list) out.push_back(alert->get_all_descriptions());
  return out;
}

void install_active_alerts_provider() {
  set_active_alerts_provider(read_alert_list_descriptions);
}

void clear_stale_alerts() {
  try {
    const double now = alert_now();
    std::lock_guard<std::mutex> lock(alert_list_lock);
    std::vector<AlertPtr> kept;
    for (auto& alert : alert_list) {
      // An alert whose newest group is from 1000 is kept at 1299 and dropped at 1300. Dropping
      // only unlists it: a recording thread that holds the pointer carries on.
      if (now - alert->get_latest_time() < STALE_ALERT_SECONDS) kept.push_back(std::move(alert));
    }
    alert_list = std::move(kept);
  } catch (...) {
    HLV_EXCEPTION("Error in clear_stale_alerts");
  }
}

void reset_tones(double delay, const std::string& description) {
  try {
    // Blocks the calling thread for the whole delay, so callers run this on a thread of its own.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    HLV_INFO("Adding {} detection back to active after {} second delay", description,
             format_decimal(delay));
    // Looked up only after the delay, so a tone set renamed or removed meanwhile is reported
    // rather than brought back.
    if (tone_config_dict().set_active(description, true)) {
      HLV_DEBUG("Successfully reactivated tone detection for '{}'", description);
    } else {
      HLV_WARNING(
          "Cannot reactivate '{}' - not found in current configuration (may have been renamed or "
          "removed)",
          description);
    }
  } catch (...) {
    HLV_EXCEPTION("Error in reset_tones");
  }
}

bool is_tone_still_present(const ToneSet& record) {
  try {
    std::function<std::optional<double>()> reader;
    {
      std::lock_guard<std::mutex> lock(injection_mutex);
      reader = newest_entry_reader;
    }
    // Without a reader, or without an entry yet, the tone counts as gone.
    const std::optional<double> newest = reader ? reader() : std::nullopt;
    return newest && is_tone_heard_in(record, *newest);
  } catch (...) {
    return false;
  }
}

bool is_tone_heard_in(const ToneSet& record, double entry) {
  try {
    if (entry <= 0 || entry == -99999) return false;
    const double f = entry;

    double tolerance = 0;
    if (record.unknown_tone) {
      tolerance = current_settings().unknown_tone_tolerance;
    } else {
      // Reads the tolerance from the live table, not from the record's copy, so an edit made
      // during a recording takes effect. A tone set no longer in the table counts as not heard.
      const auto current = tone_config_dict().with_lock([&](const std::vector<ToneSet>& records) {
        for (const auto& r : records) {
          if (r.description == record.description) return std::optional<double>(r.toneTolerance);
        }
        return std::optional<double>();
      });
      if (!current) return false;
      tolerance = *current;
    }
    // The tolerance is a fraction of the tone. For a tone of 1000 and a tolerance of 0.02, an
    // entry of 985 matches (0.015) and 1025 does not (0.025). Testing tone > 0 first skips unset
    // tones and avoids dividing by zero.
    const auto near = [&](double tone) { return tone > 0 && std::abs(1 - f / tone) < tolerance; };
    return near(record.longTone) || near(record.Btone);
  } catch (...) {
    return false;
  }
}

void free_playback_token(const std::string& description) {
  std::lock_guard<std::mutex> lock(playback_token_lock);
  // Compared and cleared under one lock, so an alert that finishes late cannot free a token that
  // another description has taken since.
  if (playback_token == description) playback_token.clear();
}

}  // namespace halvora
