/*
 * Sends one e-mail over SMTP with libcurl and tries again after a failure. send_mail filters the
 * recipients, then runs send_attempt up to MAIL_ATTEMPTS times. Each attempt takes fresh settings,
 * splits the addresses, builds the MIME body once and performs one transfer per e-mail on a single
 * curl handle. Inside an attempt failures travel as exceptions; send_mail catches them, logs them
 * and turns the outcome into a MailResult. The trace callback watches the SMTP dialogue beside the
 * transfer and feeds the log alone. The retry pause is the shared state that a caller can set, so
 * a mutex guards it.
 */
#include "alerts/send_mail.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "alerts/mailbox.hpp"
#include "alerts/template_tags.hpp"
#include "core/base64.hpp"
#include "core/curl_global.hpp"
#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "core/text_case.hpp"

namespace halvora {

namespace {

// Guards retry_pause, which set_mail_retry_pause may replace while another thread is sending.
std::mutex pause_lock;
MailPause retry_pause;

// The function is copied under the lock and called after its release, so a pause of several
// seconds doesn't block set_mail_retry_pause.
void pause_before_retry(std::chrono::seconds pause) {
  MailPause chosen;
  {
    std::lock_guard<std::mutex> lock(pause_lock);
    chosen = retry_pause;
  }
  if (chosen) {
    chosen(pause);
  } else {
    std::this_thread::sleep_for(pause);
  }
}

std::string trim_blanks(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text of nothing but blanks ends here; without this, substr would get npos as its start and
  // throw.
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// A header value on one line.
std::string one_line(const std::string& value) {
  // Each CR and LF becomes one blank, so "a\r\nb" turns into "a", two blanks and "b", and the
  // length stays the same.
  std::string out = value;
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

bool is_ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
}

// A subject outside ASCII as encoded words of at most 45 bytes each, split between UTF-8
// characters.
std::string encoded_subject(const std::string& subject) {
  // Plain ASCII goes out as it is, without encoding or folding.
  if (is_ascii(subject)) return subject;
  std::string out;
  std::size_t at = 0;
  while (at < subject.size()) {
    // 45 bytes make 60 base64 characters, and with the 12 characters around them a word has 72,
    // under the limit of 75 for an encoded word. The loop below moves the cut back off UTF-8
    // continuation bytes: with a two-byte character at bytes 44 and 45, the cut moves from 45 to
    // 44 and the character opens the next word.
    std::size_t end = std::min(at + 45, subject.size());
    while (end < subject.size() && (static_cast<unsigned char>(subject[end]) & 0xC0) == 0x80) --end;
    const std::string piece = subject.substr(at, end - at);
    // A line break followed by a blank continues the same header. Decoders drop that gap between
    // two encoded words, so the subject reads on without an added blank.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64_encode(piece) + "?=";
    at = end;
  }
  return out;
}

// The EHLO name: this machine's host name, or "localhost" when it has none fit for a URL.
std::string ehlo_name() {
  // Zero-filled and passed one byte short, so the name stays terminated even when it is cut to
  // fit.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  std::string text = name;
  const bool fit = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-';
  });
  return fit ? text : "localhost";
}

// libcurl takes the path of an SMTP URL as the EHLO name, hence ehlo_name() at the end. "SSL"
// means TLS from the first byte (smtps); for the other modes the connection starts plain, and
// send_attempt decides about STARTTLS.
std::string mail_url(const Settings& s) {
  std::string host = s.email_server;
  // An IPv6 address needs brackets, or its colons would run into the port: "::1" with port 25
  // becomes "[::1]:25". An address already in brackets is kept.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  const std::string scheme = s.email_security == "SSL" ? "smtps://" : "smtp://";
  return scheme + host + ":" + std::to_string(s.email_port) + "/" + ehlo_name();
}

// One overload per libcurl type, so that the three owning pointers below share a single deleter.
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlMime = std::unique_ptr<curl_mime, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlDeleter>;

// Builds a list owned by the result; no items give a null list. libcurl copies each string but not
// the list when it is set as an option, so the caller must keep the result until the transfer has
// ended.
CurlList string_list(const std::vector<std::string>& items) {
  curl_slist* list = nullptr;
  for (const auto& item : items) {
    // On failure the append returns null and leaves the old list alone, so the result goes to a
    // second pointer first and the old list can still be freed.
    curl_slist* grown = curl_slist_append(list, item.c_str());
    if (!grown) {
      curl_slist_free_all(list);
      throw std::runtime_error("out of memory building a mail header list");
    }
    list = grown;
  }
  return CurlList(list);
}

// Follows the SMTP conversation through libcurl's trace to log its steps and the recipients
// the server refused. Only fixed texts and recipient addresses are logged: the trace also
// carries the login, which never reaches the log.
struct Conversation {
  // The upper-cased verb of the latest command sent; a reply is judged by it, since SMTP replies
  // don't name their command.
  std::string last_command;
  std::string pending_recipient;
  // Set once STARTTLS is accepted; the EHLO that follows then shows that the TLS handshake is
  // done.
  bool tls_started = false;
  // Keeps the "set up mail server" line to one per attempt, though each e-mail has its own MAIL
  // command.
  bool set_up = false;
  // True from the AUTH command until a final reply that doesn't start with 3. A 3xx reply asks for
  // more login data, so the lines sent after it are still credentials.
  bool in_auth = false;
};

// Called by libcurl for each piece of the dialogue. Sent commands update the Conversation, and
// replies are read against it. It returns 0 as libcurl requires, and lets no exception out into C
// code.
int trace(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* talk = static_cast<Conversation*>(user);
  try {
    if (type == CURLINFO_HEADER_OUT) {
      // The lines of a login after "AUTH" carry credentials: they are not even looked at.
      if (talk->in_auth) return 0;
      const std::string line(data, size);
      std::string verb = line.substr(0, line.find_first_of(" \r\n"));
      std::transform(verb.begin(), verb.end(), verb.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
      talk->last_command = verb;
      if (verb == "STARTTLS") {
        HLV_DEBUG("starting TLS");
      } else if (verb == "EHLO" && talk->tls_started) {
        HLV_DEBUG("done starting TLS");
      } else if (verb == "MAIL" && !talk->set_up) {
        talk->set_up = true;
        HLV_DEBUG("set up mail server");
      } else if (verb == "AUTH") {
        // Set before the next outgoing line arrives, which may already hold the user name or the
        // password.
        talk->in_auth = true;
        HLV_DEBUG("logging in");
      } else if (verb == "RCPT") {
        const auto open = line.find('<');
        const auto close = line.find('>', open);
        talk->pending_recipient =
            open != std::string::npos && close != std::string::npos ? line.substr(open + 1, close - open - 1) : "";
      }
    } else if (type == CURLINFO_HEADER_IN && size >= 3) {
      const char code = data[0];
      // In a reply of several lines, all but the last have "-" after the code: "250-SIZE" goes on,
      // "250 HELP" ends it. Acting on final lines alone handles each reply once.
      const bool final_line = size < 4 || data[3] != '-';
      if (!final_line) return 0;
      if (talk->last_command == "STARTTLS" && code == '2') talk->tls_started = true;
      if (talk->in_auth && code != '3') {
        talk->in_auth = false;
        if (code == '2') HLV_DEBUG("logged in");
      }
      // 4 is a temporary refusal and 5 a permanent one. Both are logged here because the transfer
      // goes on for the remaining recipients.
      if (talk->last_command == "RCPT" && (code == '4' || code == '5')) {
        HLV_WARNING("Recipient refused by the mail server: {} ({})", talk->pending_recipient,
                    trim_blanks(std::string(data, size)));
      }
    }
  } catch (...) {
    // The trace only feeds log lines; a failure here must not end the transfer.
  }
  return 0;
}

// Loads the whole file into memory, in binary so that no byte is changed. A file that can't be
// opened or read throws, which makes the attempt fail before any connection.
std::string read_attachment(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open the attachment " + path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read the attachment " + path);
  return content;
}

struct MailContent {
  std::string kind;  // "MP3", "WAV" or "Text"
  std::string attachment;
  std::string attachment_name;
  std::string attachment_type;
};

// An empty path gives a text e-mail with no attachment name, and build_mime goes by that name.
// Otherwise a name ending in ".wav" is sent as WAV and any other as MP3; only the file name, not
// its directory, is shown to the recipient.
MailContent mail_content(const std::string& attach) {
  MailContent content;
  if (attach.empty()) {
    content.kind = "Text";
    return content;
  }
  const bool wav = attach.size() >= 4 && attach.compare(attach.size() - 4, 4, ".wav") == 0;
  content.kind = wav ? "WAV" : "MP3";
  content.attachment_type = wav ? "audio/x-wav" : "audio/mpeg";
  content.attachment_name = std::filesystem::path(attach).filename().string();
  content.attachment = read_attachment(attach);
  return content;
}

// Turns a libcurl error code into an exception. The error buffer usually says more than the
// general text of the code, so it is preferred unless it is empty.
void check(CURLcode code, const char* what, const char* error_text) {
  if (code == CURLE_OK) return;
  const std::string detail = error_text && *error_text ? error_text : curl_easy_strerror(code);
  throw std::runtime_error(std::string(what) + ": " + detail);
}

// The text part comes first, then the attachment if there is one. curl_mime_data copies the bytes,
// so the parts don't point into body or content. Quoted-printable and base64 keep both parts
// within what a 7-bit mail server accepts.
CurlMime build_mime(CURL* h, const std::string& body, const MailContent& content) {
  CurlMime mime(curl_mime_init(h));
  if (!mime) throw std::runtime_error("out of memory building a message");
  curl_mimepart* text = curl_mime_addpart(mime.get());
  curl_mime_data(text, body.data(), body.size());
  curl_mime_type(text, "text/plain; charset=utf-8");
  curl_mime_encoder(text, "quoted-printable");
  if (!content.attachment_name.empty()) {
    curl_mimepart* file = curl_mime_addpart(mime.get());
    curl_mime_data(file, content.attachment.data(), content.attachment.size());
    curl_mime_filename(file, content.attachment_name.c_str());
    curl_mime_type(file, content.attachment_type.c_str());
    curl_mime_encoder(file, "base64");
  }
  return mime;
}

// One SMTP conversation that sends the group e-mail and then each individual one.
void send_attempt(const Settings& s, const std::vector<std::string>& addresses, const std::string& subject,
                  const std::string& body, const std::string& attach, std::string& kind) {
  const MailRecipients split = split_recipients(addresses, s.email_send_sequential);
  const MailContent content = mail_content(attach);
  // Handed back through the reference before anything is sent, because send_mail needs it for its
  // success text.
  kind = content.kind;

  CurlHandle h(curl_easy_init());
  if (!h) throw std::runtime_error("cannot start a mail transfer");
  char error_text[CURL_ERROR_SIZE] = {};
  Conversation talk;
  CURL* c = h.get();
  HLV_DEBUG("setting mail server up");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_URL, mail_url(s).c_str());
  // Keeps libcurl from using signals for time-outs, which matters in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, MAIL_TIMEOUT_SECONDS);
  // A server that stops answering for the time-out ends the attempt.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Fewer than 1 byte per second for this long aborts the transfer. It limits silence and not the
  // total time, so a large recording on a slow line can still get through.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, MAIL_TIMEOUT_SECONDS);
  // CURLUSESSL_ALL makes the transfer fail when the server offers no STARTTLS, rather than sending
  // login and mail in plain text. "SSL" needs nothing here, as the smtps scheme already encrypts.
  curl_easy_setopt(c, CURLOPT_USE_SSL,
                   static_cast<long>(s.email_security == "STARTTLS" ? CURLUSESSL_ALL : CURLUSESSL_NONE));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system's trusted authorities; SSL_CERT_FILE, OpenSSL's own variable, names another
  // trust store for the whole process (libcurl does not read it by itself).
  if (const char* store = std::getenv("SSL_CERT_FILE"); store && *store) {
    curl_easy_setopt(c, CURLOPT_CAINFO, store);
  }
  if (s.email_authentication != 0) {
    curl_easy_setopt(c, CURLOPT_USERNAME, s.email_user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, s.email_pwd.c_str());
  }
  // The envelope sender is the login account when there is one, while the From header still shows
  // email_from.
  const std::string envelope_from = "<" + (s.email_user.empty() ? s.email_from : s.email_user) + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, envelope_from.c_str());
  // Recipients the server refuses are logged; the others still get the e-mail. Only when the
  // server refuses all of them does the attempt fail. (libcurl 7.88 spells the option so.)
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, trace);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &talk);
  // libcurl calls the trace function only when verbose is on.
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);

  const CurlMime mime = build_mime(c, body, content);
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  const std::string from = s.email_from;
  const bool bcc = s.bcc != 0;
  const bool copy_from = bcc && s.copy_from_email != 0;
  // Every send of this attempt carries the same Message-ID: it is one message.
  MailHeaderFields fields{from, "", subject, s.email_priority, std::time(nullptr), new_message_id(from)};

  // Sends one e-mail on the shared handle, so the connection and login can be reused from one
  // e-mail to the next. The recipients of the envelope and the To header are separate arguments,
  // which is what makes BCC possible.
  auto send_one = [&](const std::vector<std::string>& recipients, const std::string& to_header,
                      const char* how) {
    fields.to = to_header;
    const CurlList headers = string_list(mail_header_lines(fields));
    std::vector<std::string> rcpt;
    for (const auto& r : recipients) rcpt.push_back("<" + r + ">");
    const CurlList rcpt_list = string_list(rcpt);
    // Both lists are locals that libcurl only points to, so they are set anew for each e-mail,
    // before the transfer that reads them.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt_list.get());
    // Cleared so that a text left by an earlier transfer can't be reported for this one.
    error_text[0] = '\0';
    check(curl_easy_perform(c), "sending the e-mail failed", error_text);
    const std::string time = people_time_text(static_cast<double>(std::time(nullptr)));
    HLV_INFO("{} {} Email sent to {} via {} on port {} using {} {} {}", kind, how, fmt::join(recipients, ", "),
             s.email_server, s.email_port, s.email_security, subject, time);
    try_emit_status_line(subject + " " + kind + " " + how + " Email Sent at " + time + "\n");
  };

  // Without BCC the To header names the whole group. With BCC it names the sender, who then also
  // gets a copy, or is left out when copy_from_email is off.
  if (!split.group.empty()) {
    std::vector<std::string> recipients = split.group;
    std::string to_header;
    if (!bcc) {
      to_header = fmt::format("{}", fmt::join(split.group, ", "));
    } else if (copy_from) {
      to_header = from;
      recipients.push_back(from);
    }
    send_one(recipients, to_header, "Group");
  }
  for (const auto& address : split.individual) {
    // Each address is its own envelope. Under BCC its To header shows the sender or is missing, by
    // the same choice as for the group.
    send_one({address}, !bcc ? address : copy_from ? from : "", "Individual");
  }
  // The handle's clean-up ends the conversation with QUIT (or drops the connection).
}

}  // namespace

std::string strip_trailing_commas(const std::string& to) {
  const auto last = to.find_last_not_of(',');
  return last == std::string::npos ? "" : to.substr(0, last + 1);
}

std::vector<std::string> mail_addresses(const std::string& to) {
  std::vector<std::string> out;
  std::stringstream list(strip_trailing_commas(to));
  std::string entry;
  while (std::getline(list, entry, ',')) {
    entry = trim_blanks(entry);
    if (!entry.empty()) out.push_back(entry);
  }
  return out;
}

// Each address lands in exactly one of the two lists. The gateway domains are looked for anywhere
// in the address and in the case given.
MailRecipients split_recipients(const std::vector<std::string>& addresses, const std::string& mode) {
  MailRecipients out;
  for (const auto& address : addresses) {
    bool alone = mode == "all";
    if (mode == "Verizon") {
      for (const char* domain : VERIZON_GATEWAY_DOMAINS) {
        if (address.find(domain) != std::string::npos) alone = true;
      }
    }
    (alone ? out.individual : out.group).push_back(address);
  }
  return out;
}

std::string mail_date_text(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  // Mail dates need English names, while strftime's %a and %b follow the locale; these tables
  // don't.
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char rest[64];
  std::strftime(rest, sizeof rest, "%Y %H:%M:%S %z", &local);  // %z is the numeric offset
  char text[96];
  std::snprintf(text, sizeof text, "%s, %02d %s %s", days[local.tm_wday], local.tm_mday,
                months[local.tm_mon], rest);
  return text;
}

// The time, a process-wide counter and a random number from a generator per thread together keep
// two IDs apart, even within one second.
std::string new_message_id(const std::string& from) {
  static std::atomic<unsigned long long> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  const auto at = from.rfind('@');
  std::string domain = at == std::string::npos ? "" : trim_blanks(one_line(from.substr(at + 1)));
  domain.erase(std::remove_if(domain.begin(), domain.end(), [](char c) { return c == '>' || c == ' '; }),
               domain.end());
  if (domain.empty()) domain = ehlo_name();
  std::ostringstream id;
  id << "<" << std::hex << random() << "." << std::dec << std::time(nullptr) << "." << ++counter << "@"
     << domain << ">";
  return id.str();
}

std::vector<std::string> mail_header_lines(const MailHeaderFields& f) {
  std::vector<std::string> lines;
  lines.push_back("From: " + one_line(f.from));
  if (!f.to.empty()) lines.push_back("To: " + one_line(f.to));
  // Line breaks are removed before the encoding, because encoded_subject adds folding breaks of
  // its own that must stay.
  lines.push_back("Subject: " + encoded_subject(one_line(f.subject)));
  lines.push_back("X-Priority: " + one_line(f.priority));
  lines.push_back("Date: " + mail_date_text(f.date));
  lines.push_back("Message-ID: " + one_line(f.message_id));
  return lines;
}

void set_mail_retry_pause(MailPause pause) {
  std::lock_guard<std::mutex> lock(pause_lock);
  retry_pause = std::move(pause);
}

MailResult send_mail(const std::string& to, const std::string& subject, const std::string& body,
                     const std::string& attach) {
  init_curl_once();
  // Only mailboxes reach the server; the others are logged and left out.
  const std::vector<std::string> addresses = checked_mailboxes(to, "");
  if (addresses.empty()) {
    HLV_ERROR("Email not sent, no valid recipient for {}", subject);
    return {"error", "No valid recipient: the e-mail was not sent"};
  }
  // Without a server there is nothing to try again: said at once, with where to set it.
  if (trimmed(current_settings().email_server).empty()) {
    HLV_ERROR("Email not sent: {} ({})", NO_MAIL_SERVER, subject);
    return {"error", NO_MAIL_SERVER};
  }
  // Compares the entries given with those that passed the check. If none was dropped the result
  // shows the list as typed, otherwise just the addresses used.
  const bool all_kept = addresses.size() == mail_addresses(to).size();
  for (int attempt = 1; attempt <= MAIL_ATTEMPTS; ++attempt) {
    // One copy serves the whole attempt, so a change of settings takes effect at the next attempt
    // and never halfway through one.
    const Settings s = current_settings();
    try {
      std::string kind = "Text";
      send_attempt(s, addresses, subject, body, attach, kind);
      const std::string sent_to = all_kept ? strip_trailing_commas(to) : fmt::format("{}", fmt::join(addresses, ", "));
      return {"success", kind + " Emails sent succesfully to:\n" + sent_to};
    } catch (...) {
      // An attempt that fails after some of its e-mails went out is repeated from the start, so
      // those recipients can get the message again.
      HLV_EXCEPTION("Email not sent via " + s.email_server + " on port " + std::to_string(s.email_port) +
                    " using " + s.email_security + " on attempt " + std::to_string(attempt) +
                    " trying again in five seconds for " + subject);
    }
    // No pause after the last attempt: nothing follows it.
    if (attempt < MAIL_ATTEMPTS) pause_before_retry(MAIL_RETRY_PAUSE);
  }
  const std::string failed = "max retries exceeded, failed to send email";
  HLV_ERROR("{}", failed);
  return {"error", failed};
}

}  // namespace halvora
