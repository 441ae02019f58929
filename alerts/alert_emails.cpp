/*
 * Decides who gets mail about a pager group, with which text and attachment, and queues it.
 * send_emails skips unknown tones and passes each group on to send_emails_for_pager_group, which
 * fills the templates and picks the lists for the "before" or "after" stage. Each list passes
 * through the tone set's exclusions and then the mailbox check, and nothing is queued for an empty
 * result. The alert code reaches these functions through the hooks that install_email_hooks sets,
 * so that must run before alerts are to send mail.
 */
#include "alerts/alert_emails.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "alerts/alert.hpp"
#include "alerts/alert_hooks.hpp"
#include "alerts/audio_files.hpp"
#include "alerts/mailbox.hpp"
#include "alerts/send_mail.hpp"
#include "alerts/task_pool.hpp"
#include "alerts/template_tags.hpp"
#include "core/logging.hpp"
#include "core/loop_state.hpp"

namespace halvora {

namespace {

// Minutes since midnight of "HH:MM".
long minutes_of(const std::string& text) {
  // "07:30" gives 450. A missing colon, trailing characters as in "07:30x", or a value out of
  // range such as "24:00" throws.
  const auto colon = text.find(':');
  if (colon == std::string::npos) throw std::invalid_argument("no ':' in the time " + text);
  std::size_t used_h = 0, used_m = 0;
  const std::string h = text.substr(0, colon), m = text.substr(colon + 1);
  const int hours = std::stoi(h, &used_h);
  const int minutes = std::stoi(m, &used_m);
  if (used_h != h.size() || used_m != m.size() || hours < 0 || hours > 23 || minutes < 0 || minutes > 59) {
    throw std::invalid_argument("not a time of day: " + text);
  }
  return hours * 60L + minutes;
}

// "00:00" counts as unset, so a window with midnight at either end excludes nobody; 23:59 or 00:01
// has to serve instead.
bool no_window(const std::string& time) { return time.empty() || time == "00:00"; }

long seconds_since_midnight(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  return local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
}

void queue_mail(const std::string& to, const std::string& subject, const std::string& body,
                const std::string& attach) {
  // The lambda copies all four texts because it may run after the caller has returned.
  run_async("send_mail", [to, subject, body, attach] { send_mail(to, subject, body, attach); });
}

bool sends_text(const ToneSet& record, const char* when) {
  return record.textEmailSend == when || record.textEmailSend == "both";
}

double redundant_delay() {
  const AlertHooks hooks = alert_hooks();
  // Without a redundancy hook the delay is 0, which lets the early e-mails go out.
  return hooks.redundancy ? hooks.redundancy().redundant_delay : 0.0;
}

}  // namespace

std::pair<std::string, std::string> apply_email_template_tags(
    const std::string& subject, const std::string& body, const std::string& description,
    std::optional<double> alert_time, const std::optional<std::string>& audio_filename) {
  return {apply_template_tags(subject, description, alert_time, audio_filename),
          apply_template_tags(body, description, alert_time, audio_filename)};
}

bool exclusion_window_open(const std::string& exclude_from, const std::string& exclude_to, long now) {
  const long start = minutes_of(exclude_from) * 60, end = minutes_of(exclude_to) * 60;
  // Both ends are exclusive, and equal times mean no window. From 22:00 to 06:00 start is 79200
  // and end 21600, so the second branch applies: 23:00 (82800) and 05:00 (18000) are inside, 12:00
  // (43200) is outside.
  if (start < end) return start < now && now < end;
  if (start > end) return now > start || now < end;
  return false;
}

std::string apply_email_exclusions(const std::string& emails, const ToneSet& record,
                                   std::optional<std::time_t> now) {
  // Declared outside the try block so that the handler can return it: when a window time cannot be
  // read, the mail goes to the full list rather than to nobody.
  std::string list = emails;
  const std::string description = record.description.empty() ? "Unknown tone" : record.description;
  try {
    if (!list.empty() && list.back() != ',') list += ",";
    if (no_window(record.excludeFrom) || no_window(record.excludeTo)) {
      HLV_DEBUG("No email exclusions found for {}", description);
      return list;
    }
    const long time_of_day = seconds_since_midnight(now.value_or(std::time(nullptr)));
    if (!exclusion_window_open(record.excludeFrom, record.excludeTo, time_of_day)) {
      HLV_DEBUG("Outside of email exclusion time for {}", description);
      return list;
    }
    std::vector<std::string> excluded;
    for (const auto& entry : mail_addresses(record.excludeEmails)) {
      // Entries without an @ are ignored and so exclude no address.
      if (entry.find('@') != std::string::npos) excluded.push_back(entry);
    }
    std::vector<std::string> kept;
    for (const auto& address : mail_addresses(list)) {
      // An address is dropped only on an exact match, and the order of the rest is kept.
      if (std::find(excluded.begin(), excluded.end(), address) == excluded.end()) kept.push_back(address);
    }
    HLV_DEBUG("Email exclusions applied for {}", description);
    return fmt::format("{}", fmt::join(kept, ","));
  } catch (...) {
    HLV_EXCEPTION("Error in apply_email_exclusions");
    return list;
  }
}

// The result can be empty when no entry passes the check, so callers test it before they send.
std::string tone_set_mailboxes(const std::string& list, const std::string& description) {
  return fmt::format("{}", fmt::join(checked_mailboxes(list, "of tone set " + shown_safely(description)), ","));
}

void send_emails_for_pager_group(const PagerGroup& group, const ToneSet& record,
                                 const std::string& email_type, const std::string& audio_file) {
  try {
    const std::string& description = record.description;
    // File names come from the group's own description and time, the same pair that names its
    // recording, so each group of a shared alert gets its own attachment.
    const AudioPaths paths = audio_paths(group.description, group.alert_time);
    const std::string mp3_name = audio_base_name(group.description, group.alert_time) + ".mp3";
    const auto [subject, body] = apply_email_template_tags(
        record.emailSubject.empty() ? DEFAULT_EMAIL_TEMPLATE : record.emailSubject,
        record.emailBody.empty() ? DEFAULT_EMAIL_TEMPLATE : record.emailBody, description, group.alert_time,
        mp3_name);
    HLV_DEBUG("Subject: {}", subject);
    HLV_DEBUG("Message body: {}", body);

    if (email_type == "after") {
      // Exclusions come first, so the check sees only addresses that are still to be written to.
      const std::string mp3_list =
          tone_set_mailboxes(apply_email_exclusions(record.mp3Emails, record), description);
      if (!mp3_list.empty()) {
        // The file the recording left for the group; by the naming rule when none was named.
        const std::string attach = !audio_file.empty() ? audio_file : ffmpeg_available ? paths.mp3 : paths.wav;
        // The length test comes first because size() - 4 would wrap around for a shorter name.
        const bool mp3 = attach.size() >= 4 && attach.compare(attach.size() - 4, 4, ".mp3") == 0;
        queue_mail(mp3_list, subject, body, attach);
        if (mp3) {
          HLV_INFO("Sending MP3 email for {}", description);
        } else if (!ffmpeg_available) {
          HLV_WARNING("ffmpeg not found, sending as WAV file instead of mp3");
        } else {
          HLV_WARNING("No MP3 of the recording for {}: sending the WAV file", description);
        }
      }
      if (sends_text(record, "after record")) {
        const std::string text_list =
            tone_set_mailboxes(apply_email_exclusions(record.textEmails, record), description);
        if (!text_list.empty()) {
          // Text e-mails carry no attachment, hence the empty last argument.
          queue_mail(text_list, subject, body, "");
          HLV_INFO("Sending text email for {}", description);
        }
      }
    } else if (email_type == "before") {
      HLV_DEBUG("Text email send: {}", record.textEmailSend);
      HLV_DEBUG("Text emails: {}", record.textEmails);
      // A redundancy backup (a delay other than 0) leaves the early e-mails to its primary.
      if (!record.textEmails.empty() && redundant_delay() == 0 && sends_text(record, "before record")) {
        const std::string text_list =
            tone_set_mailboxes(apply_email_exclusions(record.textEmails, record), description);
        if (!text_list.empty()) {
          queue_mail(text_list, subject, body, "");
          HLV_INFO("Sending pre-alert text email for {}", description);
        }
      }
    }
  } catch (...) {
    HLV_EXCEPTION("Error in send_emails_for_pager_group");
  }
}

void send_emails(const Alert& alert, const ToneSet& record, const std::string& email_type) {
  try {
    if (record.unknown_tone) {
      HLV_INFO("Skipping email send for unknown tone detection");
      return;
    }
    // pager_groups() returns a copy, so the alert's lock is not held while mail is prepared, and a
    // group that joins meanwhile is not in this round.
    for (const PagerGroup& group : alert.pager_groups()) send_emails_for_pager_group(group, record, email_type);
  } catch (...) {
    HLV_EXCEPTION("Error in send_emails");
  }
}

void install_email_hooks() {
  // Starts from the installed hooks because set_alert_hooks replaces the whole set; an empty
  // AlertHooks here would wipe those set by other parts of the program.
  AlertHooks hooks = alert_hooks();
  hooks.send_emails = [](const Alert& alert, const ToneSet& record, const std::string& email_type) {
    send_emails(alert, record, email_type);
  };
  hooks.send_mail = [](const std::string& to, const std::string& subject, const std::string& body) {
    // Sends on the calling thread instead of queueing; add_pager_group, which uses this hook,
    // already starts a thread for it.
    send_mail(to, subject, body);
  };
  hooks.send_emails_for_pager_group = [](const Alert&, const PagerGroup& group, const ToneSet& record,
                                         const std::string& audio_file) {
    // Takes one group with the audio file recorded for it, so this hook is for the time after a
    // recording.
    send_emails_for_pager_group(group, record, "after", audio_file);
  };
  set_alert_hooks(std::move(hooks));
}

}  // namespace halvora
