// The alert pipeline's hand-offs to work that lives elsewhere: e-mail, the Corvane service,
// redundancy tracking and the upload. Each member is optional; an empty function means that
// piece is not part of this build, and the pipeline goes on without it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "recognition/tone_set.hpp"

namespace halvora {

class Alert;
struct PagerGroup;

// The redundancy settings the alert pipeline needs (from the redundancy file).
struct RedundancyView {
  bool configured = false;
  double redundant_delay = 0;  // 0: this instance is the primary
  std::string tone_tracking_file;
};

struct AlertHooks {
  // Redundancy: the current settings; none means redundancy is not configured.
  std::function<RedundancyView()> redundancy;
  // Primary: appends (description, alert_time) to the tone tracking file.
  std::function<void(const std::string& description, double alert_time)> update_tracking_file;
  // Backup: sleeps redundant_delay seconds, reads the tracking file and answers true when the
  // primary noted the same description less than 60 s from alert_time. Runs on a daemon thread
  // of its own; true requests the alert's abort.
  std::function<bool(const std::string& description, double alert_time)> delayed_duplicate_check;

  // Unknown tones with service pager groups: the bridge entry (synchronous) and the worker
  // (started on a new thread with a copy of the record).
  std::function<void(const ToneSet& record)> cvn_install_unknown_tone_bridge;
  std::function<void(ToneSet record)> cvn_unknown_tone_worker;
  // The service pre-alert: returns the pre-alert id; throws on failure. Runs on a thread of its
  // own.
  std::function<std::string(const std::string& cvn_tone_id, double alert_time,
                            const std::string& cvn_api_key)>
      cvn_prealert;

  // Before-record e-mails of a new alert ("before"), with the record whose subject and body
  // hold the filled tags. Called on the detection thread; it only queues the e-mails on the
  // task pool.
  std::function<void(const Alert& alert, const ToneSet& record, const std::string& email_type)>
      send_emails;
  // One text e-mail without attachment (stacked tone sets); runs on a thread of its own.
  std::function<void(const std::string& to, const std::string& subject, const std::string& body)>
      send_mail;

  // After the recording, per group in join order, with the group's current record (never empty
  // here). The e-mails get the file that holds the group's recording (its MP3, else its WAV);
  // the audio alert gets the MP3 copy and is not called without one. The e-mails run on the
  // task pool; the audio alert is called on the recording thread and queues itself there.
  std::function<void(const Alert& alert, const PagerGroup& group, const ToneSet& record,
                     const std::string& mp3_path)>
      send_emails_for_pager_group;
  std::function<void(const Alert& alert, const PagerGroup& group, const ToneSet& record,
                     const std::string& mp3_path)>
      send_cvn_audio_alert_for_pager_group;
  // The upload of the groups' MP3 files (in join order) to FTP/SFTP, after the recording:
  // queues the upload on the task pool and returns at once.
  std::function<void(const Alert& alert, const std::vector<std::string>& mp3_files)> upload_files;

  // Outputs: every detection (on the detection thread; it only queues), and every finished
  // recording with its tone sets in join order, its length and the files kept (after the
  // upload was queued).
  std::function<void(const ToneSet& record, double alert_time)> page_received;
  std::function<void(const std::vector<std::string>& tone_sets, double duration_seconds,
                     const std::vector<std::string>& files, double time)>
      recording_finished;
};

// The installed hooks (a copy; empty members by default).
AlertHooks alert_hooks();
// Replaces the hooks (start-up and tests).
void set_alert_hooks(AlertHooks hooks);

}  // namespace halvora
