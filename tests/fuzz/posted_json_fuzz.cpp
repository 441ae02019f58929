// The JSON the settings and tone-set pages post: any body goes through the value conversions
// and the two save routes (run without a server, against a scratch folder). A body they accept
// must come back from the file it wrote: the settings file reads back the values now in use,
// and a tone file reads back with the posted sets in save order, each value as the INI dialect
// reads it (no line of a value can become a key, a section or a comment).
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ini.hpp"
#include "core/number_text.hpp"
#include "core/settings.hpp"
#include "fuzz/fuzz_support.hpp"
#include "recognition/des_cipher.hpp"
#include "support/test_files.hpp"
#include "web/config_routes.hpp"
#include "web/http_server.hpp"
#include "web/posted_values.hpp"

namespace {

using namespace halvora;
using web::ojson;

constexpr const char* SETTINGS_TEXT =
    "[Section1]\n"
    "tone_offset = 0\n"
    "mp3_bitrate = 64k\n"
    "audio_threshold = 500\n";

const test::TempDir& folder() {
  static const test::TempDir dir("posted-json-fuzz");
  return dir;
}

Settings& baseline() {
  static Settings settings;
  return settings;
}

void check_conversions(const ojson& v) {
  if (v.is_structured()) {
    for (const auto& member : v) check_conversions(member);
    (void)web::truth_value(v);
    return;
  }
  (void)web::value_text(v);  // any plain value has a text
  (void)web::truth_value(v);
  const auto integer = web::as_integer(v);
  const auto small = web::as_int(v);
  const auto number = web::as_number(v);
  if (small) FUZZ_CHECK(integer && *integer == *small);
  if (number) FUZZ_CHECK(std::isfinite(*number));
  if (integer && v.is_string()) FUZZ_CHECK(number.has_value());
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// How the dialect reads back a value written by the program: lines end at "\n", "\r\n" or
// "\r", every line trimmed, continuation lines that read as comments gone, trailing empty lines
// dropped.
std::string as_read_back(const std::string& value) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = value.find_first_of("\r\n", start);
    lines.push_back(web::trim(value.substr(start, end == std::string::npos ? end : end - start)));
    if (end == std::string::npos) break;
    start = end + (value.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0 && !lines[i].empty() && (lines[i][0] == '#' || lines[i][0] == ';')) continue;
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out.substr(0, out.find_last_not_of('\n') + 1);
}

web::HttpResponse post(const std::string& path, const std::string& body) {
  web::HttpRequest request;
  request.method = "POST";
  request.path = path;
  request.body = body;
  return web::dispatch_route(request);
}

std::optional<ojson> tone_sets_of(const ojson& body) {
  if (!body.is_object() || !body.contains("data")) return std::nullopt;
  const ojson& data = body.at("data");
  if (data.is_object()) return data;
  if (!data.is_string()) return std::nullopt;
  try {
    return ojson::parse(data.get<std::string>());
  } catch (const ojson::exception&) {
    return std::nullopt;
  }
}

// Tone set numbers near the ends of the integer range overflow the save order's offsets
// (known; fixed separately): such bodies are left out.
bool has_edge_number(const ojson& tonesets) {
  if (!tonesets.is_object()) return false;
  for (const auto& [name, fields] : tonesets.items()) {
    for (const char* prefix : {"Tone", "FiveTone", "Longtone"}) {
      if (name.rfind(prefix, 0) != 0) continue;
      const auto n = parse_integer(web::trim(name.substr(std::string(prefix).size())));
      if (n && (*n > LLONG_MAX - 1000 || *n < LLONG_MIN + 1000)) return true;
    }
  }
  return false;
}

void check_tones_route(const std::string& body_text, const ojson& body) {
  const auto tonesets = tone_sets_of(body);
  if (tonesets && has_edge_number(*tonesets)) return;
  const web::HttpResponse response = post("/api/tones_json", body_text);
  if (response.status != 200) return;
  if (nlohmann::json::parse(response.body).value("status", "") != "success") return;

  // Saved: the file reads back as the posted sets.
  FUZZ_CHECK(tonesets && tonesets->is_object());
  const std::string filename = body.at("filename").get<std::string>();
  const std::string key = body.contains("key") && body.at("key").is_string()
                              ? body.at("key").get<std::string>()
                              : std::string();
  const std::string written = test::read_file(folder().file(filename));
  std::string text = written;
  if (!key.empty()) {
    FUZZ_CHECK(written.size() % DES_BLOCK_SIZE == 0);
    text = des_ecb_decrypt(written, key);
  }
  IniDocument doc;
  try {
    doc = IniDocument::parse(text);
  } catch (const IniSyntaxError& e) {
    std::fprintf(stderr, "saved tone file does not parse: %s\n", e.what());
    FUZZ_CHECK(false);
  }
  std::vector<std::string> names;
  for (const auto& [name, fields] : tonesets->items()) names.push_back(name);
  FUZZ_CHECK(doc.sections() == web::sort_tonesets(names));
  for (const auto& [name, fields] : tonesets->items()) {
    for (const auto& [field, value] : fields.items()) {
      const std::string folded = lower(field);
      if (folded == "amr_emails") continue;
      const auto raw = doc.raw(name, folded);
      FUZZ_CHECK(raw.has_value());
      // A later spelling of the same folded name replaces the value; compare the last one.
      std::string expected;
      for (const auto& [other, other_value] : fields.items())
        if (lower(other) == folded) expected = web::value_text(other_value);
      FUZZ_CHECK(*raw == as_read_back(expected));
    }
  }
}

void check_config_route(const std::string& body_text) {
  const std::string path = folder().file("config.cfg");
  test::write_file(path, SETTINGS_TEXT);
  replace_settings(baseline());
  const web::HttpResponse response = post("/api/config_json", body_text);
  if (response.status != 200) return;

  // Saved: the file reads back as the settings now in use (text values without the blanks
  // around them, which the dialect trims; passwords are stored as Base64).
  const Settings now = current_settings();
  Settings back;
  try {
    back = read_settings_file(path);
  } catch (const SettingsError&) {
    FUZZ_CHECK(false);
  }
  for (auto field : {&Settings::cvn_api_key, &Settings::email_user, &Settings::email_server,
                     &Settings::email_security, &Settings::email_priority,
                     &Settings::mp3_bitrate, &Settings::upload_ftp_server,
                     &Settings::upload_ftp_username, &Settings::upload_ftp_remote_path,
                     &Settings::upload_file_prefix, &Settings::email_pwd,
                     &Settings::upload_ftp_password, &Settings::tone_format,
                     &Settings::log_level, &Settings::udp_audio_bind_address}) {
    // A "%" is expanded on reading ("%%" is one "%"), as the dialect says.
    if ((now.*field).find('%') == std::string::npos)
      FUZZ_CHECK(back.*field == web::trim(now.*field));
  }
  for (auto field : {&Settings::email_port, &Settings::email_authentication, &Settings::bcc,
                     &Settings::copy_from_email, &Settings::allow_remote_access,
                     &Settings::gui_remote_access_port, &Settings::upload_ftp_port,
                     &Settings::keep_wav, &Settings::udp_audio_enabled,
                     &Settings::udp_audio_port, &Settings::rtp_console_port,
                     &Settings::rtp_radio_port}) {
    FUZZ_CHECK(back.*field == now.*field);
  }
  FUZZ_CHECK(back.auto_threshold_enabled == now.auto_threshold_enabled);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logging();
  const std::string path = folder().file("config.cfg");
  test::write_file(path, SETTINGS_TEXT);
  set_settings_file_path(path);
  baseline() = read_settings_file(path);
  web::ConfigRouteOptions options;
  options.folder = folder().path();
  options.update_tones = [] {};
  options.reload_tone_table = [] {};
  options.update_icon_menu = [] {};
  options.setup_logging = [](const std::string&) {};
  web::register_config_routes(options);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string body_text = fuzz::text_of(data, size);
  ojson body;
  try {
    body = ojson::parse(body_text);
  } catch (const ojson::exception&) {
  }
  check_conversions(body);
  check_tones_route(body_text, body);
  check_config_route(body_text);
  return 0;
}
