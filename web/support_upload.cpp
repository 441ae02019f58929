/*
 * Takes a ticket number from the page, packs a diagnostic ZIP and posts it as a multipart form to
 * the support ingress. The upload handler checks the account key, the ticket number and the
 * ingress address in that order, so a request that cannot succeed is refused before a bundle is
 * built. The ZIP lives in a temporary file whose owner object must outlast the post, because the
 * form refers to it by path. The status handler tests the same key and address without sending
 * anything. Failures come back as JSON with "ok" false and an HTTP status that tells the caller's
 * mistakes from missing configuration, ingress trouble and local errors.
 */
#include "web/support_upload.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "core/https_post.hpp"
#include "core/ini.hpp"
#include "core/json_limits.hpp"
#include "core/logging.hpp"
#include "core/number_text.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "core/text_case.hpp"
#include "core/text_excerpt.hpp"
#include "web/support_bundle.hpp"

#ifndef HALVORA_SUPPORT_INGRESS_URL
#define HALVORA_SUPPORT_INGRESS_URL ""
#endif

namespace halvora::web {

namespace {

namespace fs = std::filesystem;

constexpr const char* BUNDLE_FILE_NAME = "Halvora-support.zip";
constexpr std::size_t MAX_INGRESS_ANSWER_BYTES = 1 << 20;

HttpResponse failure(int status, const std::string& error) {
  return HttpResponse::json({{"ok", false}, {"error", error}}, status);
}

// A new, empty "hlv-support-*.zip" in the system's temporary folder, removed when this goes.
class TemporaryBundle {
 public:
  TemporaryBundle() {
    std::string pattern = (fs::temp_directory_path() / "hlv-support-XXXXXX.zip").string();
    // The 4 is the length of ".zip": mkstemps replaces the six X's just before that suffix, in
    // place, so the pattern holds the real name afterwards. The file is created at once, which
    // reserves the name; the descriptor is closed because the ZIP writer works by path.
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) throw std::runtime_error("cannot create a temporary file: " + std::string(std::strerror(errno)));
    ::close(fd);
    path_ = pattern;
  }
  ~TemporaryBundle() {
    // The error_code overload does not throw on a failed removal, which matters in a destructor
    // that may run while another exception unwinds.
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  // A copy would remove the same file a second time, perhaps while the other object still needs
  // it.
  TemporaryBundle(const TemporaryBundle&) = delete;
  TemporaryBundle& operator=(const TemporaryBundle&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The first `count` characters of UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; at < text.size() && n < count; ++n) {
    // Steps over one lead byte, then over its continuation bytes (10xxxxxx), so the cut never
    // splits a character. For "aé" (3 bytes) a count of 1 gives 1 byte and a count of 2 gives all
    // 3.
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

// The ingress's answer as the page's detail: its JSON when it parses, else its text.
nlohmann::json answer_detail(const std::string& body) {
  if (std::optional<nlohmann::json> parsed = parse_json_bounded(body)) return *parsed;
  return first_characters(body, SUPPORT_DETAIL_CHARACTERS);
}

HttpsReply post_bundle(const std::string& url, long long ticket_id, const std::string& api_key,
                       const fs::path& bundle) {
  const std::string comment = std::string("Halvora v") + VERSION + " \u2014 automated diagnostic bundle upload";
  const std::string ticket = std::to_string(ticket_id);
  curl_mime* form = nullptr;
  // Holds a reference, not a copy: the form is still null here and is set inside the callback
  // below. It is freed when this function leaves, by return or exception, since curl needs it for
  // the whole transfer; curl_mime_free accepts null.
  struct FormGuard {
    curl_mime*& form;
    ~FormGuard() { curl_mime_free(form); }
  } guard{form};
  return https_post(url, {}, SUPPORT_UPLOAD_TIMEOUT_SECONDS, MAX_INGRESS_ANSWER_BYTES, [&](CURL* h) {
    form = curl_mime_init(h);
    if (form == nullptr) throw std::runtime_error("cannot build the upload form");
    const auto text_part = [&](const char* name, const std::string& value) {
      curl_mimepart* part = curl_mime_addpart(form);
      curl_mime_name(part, name);
      curl_mime_data(part, value.data(), value.size());
    };
    text_part("ticket_id", ticket);
    text_part("comment", comment);
    text_part("internal", "false");
    text_part("hlv_api_key", api_key);
    curl_mimepart* file = curl_mime_addpart(form);
    curl_mime_name(file, "file");
    if (curl_mime_filedata(file, bundle.c_str()) != CURLE_OK) {
      throw std::runtime_error("cannot attach " + bundle.string());
    }
    // Must follow curl_mime_filedata, which sets the part's file name to the temporary file's own
    // base name; this replaces it.
    curl_mime_filename(file, BUNDLE_FILE_NAME);
    curl_mime_type(file, "application/octet-stream");
    curl_easy_setopt(h, CURLOPT_MIMEPOST, form);
  });
}

}  // namespace

std::string get_support_zendesk_ingress_url() {
  // A variable that is set but empty counts as unset and falls through to the next source.
  if (const char* from_environment = std::getenv("HLV_ZENDESK_COMMENT_URL"); from_environment && *from_environment) {
    return from_environment;
  }
  if (const std::string built_in = HALVORA_SUPPORT_INGRESS_URL; !built_in.empty()) return built_in;
  try {
    const IniDocument settings = IniDocument::load(settings_file_path());
    return trimmed(settings.get_or(SETTINGS_SECTION, "support_zendesk_ingress_url", ""));
  } catch (...) {
    return "";
  }
}

TicketId parse_ticket_id(const nlohmann::json& body) {
  const auto not_integer = TicketId{0, "ticket_id must be an integer"};
  if (!body.is_object() || !body.contains("ticket_id") || body.at("ticket_id").is_null()) {
    return {0, "ticket_id is required"};
  }
  const nlohmann::json& value = body.at("ticket_id");
  long long ticket = 0;
  if (value.is_string()) {
    const std::string text = trimmed(value.get<std::string>());
    if (text.empty()) return {0, "ticket_id is required"};
    const std::optional<long long> parsed = parse_integer(text[0] == '+' ? text.substr(1) : text);
    if (!parsed) return not_integer;
    ticket = *parsed;
  } else if (value.is_number_integer()) {
    // Larger unsigned values would not fit the signed ticket number, so they are refused before
    // the conversion.
    if (value.is_number_unsigned() && value.get<unsigned long long>() > std::numeric_limits<long long>::max()) {
      return not_integer;
    }
    ticket = value.get<long long>();
  } else if (value.is_number_float()) {
    // The fraction is dropped: 12.9 becomes ticket 12, and 0.5 becomes 0, which the check for
    // positive numbers refuses. The 9e18 bound stays below the long long maximum (about 9.22e18),
    // keeping the cast defined; NaN and infinity are refused too.
    const double number = std::trunc(value.get<double>());
    if (!std::isfinite(number) || std::fabs(number) > 9e18) return not_integer;
    ticket = static_cast<long long>(number);
  } else {
    return not_integer;  // true/false, lists and objects are no ticket numbers
  }
  if (ticket < 1) return {0, "ticket_id must be positive"};
  return {ticket, ""};
}

HttpResponse support_upload_status(const HttpRequest&) {
  const bool visible = !get_support_zendesk_ingress_url().empty() && !trimmed(current_settings().cvn_api_key).empty();
  return HttpResponse::json({{"visible", visible}});
}

HttpResponse support_upload(const HttpRequest& request) {
  try {
    const std::string api_key = trimmed(current_settings().cvn_api_key);
    if (api_key.empty()) return failure(403, "Cvn API key is not configured; support upload is unavailable.");
    // A body that gives no JSON becomes an empty object, so it gets the same 400 "ticket_id is
    // required" as a missing field.
    const nlohmann::json body = parse_json_bounded(request.body).value_or(nlohmann::json::object());
    const TicketId ticket = parse_ticket_id(body);
    if (!ticket.error.empty()) return failure(400, ticket.error);
    const std::string url = get_support_zendesk_ingress_url();
    if (url.empty()) {
      return failure(503,
                     "Support upload URL is not configured. Set environment variable HLV_ZENDESK_COMMENT_URL or "
                     "Section1 option support_zendesk_ingress_url in your config file.");
    }

    TemporaryBundle bundle;
    build_support_diagnostic_zip(bundle.path(), support_bundle_members(logfiles_dir(), audio_dir(),
                                                                       settings_file_path(), fs::current_path()));
    HttpsReply reply;
    try {
      reply = post_bundle(url, ticket.value, current_settings().cvn_api_key, bundle.path());
    } catch (const HttpsRequestFailed& e) {
      HLV_EXCEPTION("Support upload request failed");
      return failure(502, e.what());
    }
    // Nothing but 200 counts as delivered: a 201 or a redirect status is also reported as 502,
    // with the ingress's own status in the error text.
    if (reply.status == 200) {
      HLV_INFO("Support bundle sent for ticket {}", ticket.value);
      return HttpResponse::json({{"ok", true}, {"message", "Upload completed."}});
    }
    const nlohmann::json detail = answer_detail(reply.body);
    HLV_WARNING("Support upload failed: HTTP {} {}", reply.status, text_excerpt(reply.body));
    return HttpResponse::json({{"ok", false},
                               {"error", "Ingress server returned HTTP " + std::to_string(reply.status)},
                               {"detail", detail}},
                              502);
  } catch (const std::exception& e) {
    HLV_EXCEPTION("Support upload failed");
    return failure(500, e.what());
  } catch (...) {
    HLV_EXCEPTION("Support upload failed");
    return failure(500, "unexpected error");
  }
}

void register_support_routes() {
  add_route("GET", "/api/support_upload_status", support_upload_status);
  add_route("POST", "/api/support_upload", support_upload);
}

}  // namespace halvora::web
