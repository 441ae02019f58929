// The one SMTP sender: text e-mails and e-mails with a recording attached, through the station's
// mail settings (server, port, transport security, login, sender, priority, BCC and the
// one-by-one sending of gateway addresses). Used by the alert e-mails, the stacked-tone text
// e-mail and the GUI's /api/mail route.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvora {

// Verizon's e-mail-to-text and picture-message gateways. In mode "Verizon" of
// email_send_sequential, any address containing one of these gets an e-mail of its own: the
// gateways drop or merge messages addressed to several recipients.
inline constexpr const char* VERIZON_GATEWAY_DOMAINS[] = {
    "vtext.com",   // e-mail to text (SMS)
    "vzwpix.com",  // picture messages (MMS)
};

inline constexpr int MAIL_ATTEMPTS = 3;
inline constexpr std::chrono::seconds MAIL_RETRY_PAUSE{5};
inline constexpr long MAIL_TIMEOUT_SECONDS = 25;

// What send_mail reports: status "success" or "error" and a text for people.
// What an e-mail gets when the settings name no mail server.
inline constexpr const char* NO_MAIL_SERVER =
    "No mail server is set: enter the mail server (SMTP host) under E-mail on the Settings page";

struct MailResult {
  std::string status;
  std::string message;
  nlohmann::json to_json() const { return {{"status", status}, {"message", message}}; }
};

// The address list as given, without its trailing commas.
std::string strip_trailing_commas(const std::string& to);
// The addresses of a comma-separated list (trailing commas stripped), each trimmed of blanks;
// empty entries are dropped.
std::vector<std::string> mail_addresses(const std::string& to);

// Which addresses share one e-mail (group) and which get one each (individual), in list order.
struct MailRecipients {
  std::vector<std::string> group;
  std::vector<std::string> individual;
};
// mode "Verizon": gateway addresses are individual; "all": every address; anything else: none.
MailRecipients split_recipients(const std::vector<std::string>& addresses, const std::string& mode);

// The date of a mail header: "Sun, 09 Mar 2025 14:07:03 +0100" (local time, numeric offset).
std::string mail_date_text(std::time_t when);

// The fields of one message's headers.
struct MailHeaderFields {
  std::string from;
  std::string to;  // empty: no To header
  std::string subject;
  std::string priority;
  std::time_t date = 0;
  std::string message_id;  // "<...@...>"
};
// The header lines ("Name: value") in the order From, To, Subject, X-Priority, Date,
// Message-ID. Line breaks in a value become blanks (a value cannot add headers); a subject with
// characters outside ASCII is written as an RFC 2047 encoded word.
std::vector<std::string> mail_header_lines(const MailHeaderFields& fields);

// A new unique Message-ID for a sender address ("<random.time@domain>").
std::string new_message_id(const std::string& from);

// Sends `body` under `subject` to the comma-separated `to`, with the file `attach` attached
// unless it is empty. An entry of `to` that is no mailbox (mailbox_fault) is logged as an ERROR
// and left out before any connection; with no mailbox left nothing is sent and the result is
// an error. Up to MAIL_ATTEMPTS attempts, MAIL_RETRY_PAUSE apart, each a new SMTP
// conversation with a MAIL_TIMEOUT_SECONDS time-out that sends the whole e-mail again. Reads the
// settings at each attempt. Blocks; never throws.
MailResult send_mail(const std::string& to, const std::string& subject, const std::string& body,
                     const std::string& attach = "");

// The pause between attempts (a sleep by default); tests replace it. An empty function restores
// the sleep.
using MailPause = std::function<void(std::chrono::seconds)>;
void set_mail_retry_pause(MailPause pause);

}  // namespace halvora
