// The e-mails of an alert: subjects and bodies filled from the tone set's templates, address
// lists thinned by the tone set's daily exclusion window, text e-mails before and after the
// recording and the recording attached after it. Every e-mail is sent on the task pool.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "recognition/tone_set.hpp"

namespace halvora {

class Alert;
struct PagerGroup;

inline constexpr const char* DEFAULT_EMAIL_TEMPLATE = "[d] Page Received at [t]";

// The subject and body with their template tags filled (apply_template_tags).
std::pair<std::string, std::string> apply_email_template_tags(
    const std::string& subject, const std::string& body, const std::string& description,
    std::optional<double> alert_time = std::nullopt,
    const std::optional<std::string>& audio_filename = std::nullopt);

// True when the daily window from `exclude_from` to `exclude_to` ("HH:MM", local time) is
// open at the local time of day `now` (seconds since midnight). A window across midnight
// (from later than to) is open after its start or before its end; equal times never open it.
// Throws std::invalid_argument for a time that is not "HH:MM".
bool exclusion_window_open(const std::string& exclude_from, const std::string& exclude_to, long now);

// The address list thinned for the time `now` (the current time when absent): while the
// record's window is open, the addresses of its excludeEmails are taken out and the list is
// rejoined with "," and no blanks; otherwise the list comes back with a trailing ",". A window
// with "00:00" (or nothing) on either side does not exist. A failure leaves the list as it was.
std::string apply_email_exclusions(const std::string& emails, const ToneSet& record,
                                   std::optional<std::time_t> now = std::nullopt);

// The mailboxes of a tone set's address list, joined with ","; every other entry is left out
// with an ERROR naming the address and the tone set (checked_mailboxes), so that the other
// addresses still get their e-mails.
std::string tone_set_mailboxes(const std::string& list, const std::string& description);

// Queues the group's e-mails of `email_type` ("after" or "before") on the task pool and
// returns at once. The after-recording e-mail attaches `audio_file`, the file the recording
// left for the group (by the naming rule when empty). Never throws.
void send_emails_for_pager_group(const PagerGroup& group, const ToneSet& record,
                                 const std::string& email_type = "after",
                                 const std::string& audio_file = "");

// send_emails_for_pager_group for every group of the alert with this one record; nothing for an
// unknown tone. Never throws.
void send_emails(const Alert& alert, const ToneSet& record, const std::string& email_type);

// Connects the e-mail hooks of the alert pipeline (alert_hooks) to the functions above and to
// send_mail, keeping the other hooks.
void install_email_hooks();

}  // namespace halvora
