// Settings and tone-set editing routes of the GUI.
#include "web/config_routes.hpp"
#include "core/text_case.hpp"
#include "core/json_limits.hpp"
#include "web/file_answers.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "audio_input/devices.hpp"
#include "core/base64.hpp"
#include "core/logging.hpp"
#include "core/number_text.hpp"
#include "core/program_files.hpp"
#include "core/safe_file.hpp"
#include "core/settings.hpp"
#include "recognition/des_cipher.hpp"
#include "recognition/tone_file.hpp"
#include "web/http_server.hpp"
#include "web/posted_values.hpp"

namespace halvora::web {

namespace {

constexpr const char* PASSWORD_KEYS[] = {"email_pwd", "upload_ftp_password"};

std::size_t utf8_length(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The sections object of a parsed INI document (raw values, DEFAULT left out).
ojson sections_object(const IniDocument& doc) {
  ojson sections = ojson::object();
  for (const auto& section : doc.sections()) {
    ojson options = ojson::object();
    for (const auto& key : doc.keys(section)) options[key] = doc.raw(section, key).value_or("");
    sections[section] = std::move(options);
  }
  return sections;
}

// ---- value conversions of posted settings ---------------------------------------------------

// A posted value that converts but lies outside what the station runs with. Never taken, not
// even where an unreadable value is only warned about.
struct OutOfRange : BadRequest {
  using BadRequest::BadRequest;
};

// The posted Section1 with its conversions; every failure is a BadRequest.
class PostedSettings {
 public:
  explicit PostedSettings(const ojson& section) : section_(section) {}

  bool has(const std::string& key) const { return section_.contains(key); }

  const ojson& required(const std::string& key) const {
    if (!has(key)) throw BadRequest("Missing setting: " + key);
    return section_.at(key);
  }

  std::string text(const std::string& key) const {
    try {
      return value_text(required(key));
    } catch (const std::invalid_argument&) {
      throw BadRequest("Invalid " + key + ": not a text");
    }
  }
  int integer(const std::string& key) const {
    const auto v = as_int(required(key));
    if (!v) {
      // A whole number too large for the program is out of its range, not unreadable.
      if (const auto wide = as_number(required(key))) within_limits(key, *wide);
      throw BadRequest("Invalid " + key + ": not an integer");
    }
    return within_limits(key, *v);
  }
  double number(const std::string& key) const {
    const auto v = as_number(required(key));
    if (!v) throw BadRequest("Invalid " + key + ": not a number");
    return within_limits(key, *v);
  }
  // A text with a fixed set of values, in its canonical spelling.
  std::string choice(const std::string& key) const {
    const std::string posted = text(key);
    const auto canonical = setting_choice(key, posted);
    if (!canonical)
      throw OutOfRange("Invalid " + key + ": '" + posted + "' is not one of " +
                       setting_choices(key));
    return *canonical;
  }
  template <typename T>
  static T within_limits(const std::string& key, T value) {
    try {
      checked_setting(key, static_cast<double>(value));
    } catch (const SettingOutOfRange& e) {
      throw OutOfRange(e.what());
    }
    return value;
  }
  // Base64 of UTF-8 text; nullopt for the placeholder (keep the stored password).
  std::optional<std::string> password(const std::string& key) const {
    const std::string posted = trim(text(key));
    if (posted == base64_encode(PASSWORD_PLACEHOLDER)) return std::nullopt;
    const auto decoded = base64_decode(posted);
    if (!decoded || !is_valid_utf8(*decoded)) throw BadRequest("Invalid " + key + ": not Base64");
    return decoded;
  }

 private:
  const ojson& section_;
};

// Keys whose posted value is stored as text in the settings file (passwords are stored as
// Base64 and so cannot break a line).
constexpr const char* TEXT_KEYS[] = {
    "cvn_api_key",         "email_user",          "email_from",
    "email_server",        "email_security",      "email_priority",
    "mp3_bitrate",         "audio_channel",       "email_send_sequential",
    "upload_ftp_server",   "upload_ftp_username", "upload_ftp_remote_path",
    "upload_file_prefix",  "instance_id",         "udp_audio_bind_address",
    "rtp_multicast_group", "tone_format",         "log_level",
    "udp_audio_allowed_senders"};

// Every key the settings page sets (the squelch threshold, the devices and the voice
// extension are set elsewhere).
constexpr const char* PAGE_KEYS[] = {
    "cvn_api_key", "email_user", "email_from", "email_pwd", "email_server", "email_port",
    "email_security", "email_authentication", "tone_offset", "email_priority", "mp3_bitrate",
    "mp3_loudnorm_enabled", "mp3_loudnorm_i", "mp3_loudnorm_tp", "mp3_loudnorm_lra", "bcc",
    "copy_from_email", "update_interval", "audio_channel", "allow_remote_access",
    "gui_remote_access_port", "email_send_sequential", "upload_ftp_server", "upload_ftp_port",
    "upload_ftp_username", "upload_ftp_password", "upload_ftp_remote_path", "upload_file_prefix",
    "instance_id", "audio_sample_rate", "keep_wav", "udp_audio_enabled", "udp_audio_port",
    "udp_audio_bind_address", "udp_audio_buffer_duration", "rtp_console_port", "rtp_radio_port",
    "rtp_multicast_group", "udp_audio_allowed_senders", "unknown_tone_detection_enabled",
    "unknown_tone_tolerance", "unknown_atone_minlength", "unknown_btone_minlength",
    "unknown_longtone_minlength", "create_cvn_pager_group_on_unknown_tone", "tone_format",
    "tone_strength_threshold", "five_tone_tolerance", "auto_threshold_offset", "filter_alpha_fast",
    "filter_alpha_slow", "auto_threshold_enabled", "log_level"};

// A line break in a value would end the entry and let the rest of the value become keys or
// sections of the settings file: such a post is refused before anything is applied.
void refuse_line_breaks(const ojson& section) {
  for (const char* key : TEXT_KEYS) {
    if (!section.contains(key)) continue;
    const ojson& v = section.at(key);
    if (v.is_string() && has_line_break(v.get<std::string>()))
      throw BadRequest(std::string("Invalid ") + key + ": line breaks are not allowed");
  }
}

// The posted changes, gathered on a copy of the settings before any of them reaches the
// running program: a post that fails part-way changes nothing.
class StagedSettings {
 public:
  StagedSettings() : view_(current_settings()) {}

  const Settings& view() const { return view_; }

  template <typename T>
  void assign(T Settings::*field, T value) {
    view_.*field = value;
    changes_.push_back([field, value](Settings& s) { s.*field = value; });
  }
  void assign_decimal(Decimal Settings::*field, double value) {
    view_.*field = value;
    changes_.push_back([field, value](Settings& s) { s.*field = value; });
  }

  // All changes at once, over the values other threads may have changed meanwhile: saved to
  // the settings file first, applied only when that succeeded. `set_keys`: the keys the page
  // set (a value the station replaced at start-up is then written whatever it is). Throws
  // SettingsSaveError.
  void save(const std::vector<std::string>& set_keys) const {
    save_settings(
        [this](Settings& s) {
          for (const auto& change : changes_) change(s);
        },
        set_keys);
  }

 private:
  Settings view_;
  std::vector<std::function<void(Settings&)>> changes_;
};

// Gathers the posted settings; the log level to set up afterwards when it changed.
std::optional<std::string> stage_posted_settings(const PostedSettings& in, StagedSettings& staged) {
  const auto assign = [&staged](auto field, auto value) { staged.assign(field, value); };
  const auto assign_decimal = [&staged](Decimal Settings::*field, double value) {
    staged.assign_decimal(field, value);
  };
  const auto current_settings = [&staged]() -> const Settings& { return staged.view(); };

  // The page shows a stored key as the placeholder and posts it back unchanged: keep the key.
  if (const std::string key = in.text("cvn_api_key"); key != PASSWORD_PLACEHOLDER) {
    assign(&Settings::cvn_api_key, key);
  }
  assign(&Settings::email_user, in.text("email_user"));
  assign(&Settings::email_from, in.text("email_from"));
  if (auto pwd = in.password("email_pwd")) assign(&Settings::email_pwd, *pwd);
  assign(&Settings::email_server, in.text("email_server"));
  assign(&Settings::email_port, in.integer("email_port"));
  assign(&Settings::email_security, in.text("email_security"));
  assign(&Settings::email_authentication, in.integer("email_authentication"));
  assign_decimal(&Settings::tone_offset, in.number("tone_offset"));
  assign(&Settings::email_priority, in.text("email_priority"));
  assign(&Settings::mp3_bitrate, in.text("mp3_bitrate"));

  // Optional members that keep the current value when they do not convert.
  const auto keep_on_error = [&](const std::string& key, auto apply) {
    if (!in.has(key)) return;
    try {
      apply();
    } catch (const OutOfRange&) {
      throw;
    } catch (const BadRequest&) {
      HLV_WARNING("Invalid {} in GUI config; keeping current value", key);
    }
  };
  keep_on_error("mp3_loudnorm_enabled", [&] {
    assign(&Settings::mp3_loudnorm_enabled, in.integer("mp3_loudnorm_enabled"));
  });
  keep_on_error("mp3_loudnorm_i",
                [&] { assign_decimal(&Settings::mp3_loudnorm_i, in.number("mp3_loudnorm_i")); });
  keep_on_error("mp3_loudnorm_tp",
                [&] { assign_decimal(&Settings::mp3_loudnorm_tp, in.number("mp3_loudnorm_tp")); });
  keep_on_error("mp3_loudnorm_lra", [&] {
    assign_decimal(&Settings::mp3_loudnorm_lra, in.number("mp3_loudnorm_lra"));
  });

  assign(&Settings::bcc, in.integer("bcc"));
  assign(&Settings::copy_from_email, in.integer("copy_from_email"));
  assign_decimal(&Settings::update_interval, in.number("update_interval"));
  assign(&Settings::audio_channel, in.choice("audio_channel"));
  assign(&Settings::allow_remote_access, in.integer("allow_remote_access"));
  assign(&Settings::gui_remote_access_port, in.integer("gui_remote_access_port"));
  assign(&Settings::email_send_sequential, in.choice("email_send_sequential"));
  assign(&Settings::upload_ftp_server, in.text("upload_ftp_server"));
  assign(&Settings::upload_ftp_port, in.integer("upload_ftp_port"));
  assign(&Settings::upload_ftp_username, in.text("upload_ftp_username"));
  if (auto pwd = in.password("upload_ftp_password")) assign(&Settings::upload_ftp_password, *pwd);
  assign(&Settings::upload_ftp_remote_path, in.text("upload_ftp_remote_path"));
  assign(&Settings::upload_file_prefix, in.text("upload_file_prefix"));
  assign(&Settings::instance_id, in.text("instance_id"));
  assign(&Settings::audio_sample_rate, in.integer("audio_sample_rate"));
  if (in.has("keep_wav")) assign(&Settings::keep_wav, in.integer("keep_wav"));

  // Groups: applied in order until the first absent member.
  [&] {
    if (!in.has("udp_audio_enabled")) return;
    assign(&Settings::udp_audio_enabled, in.integer("udp_audio_enabled"));
    if (!in.has("udp_audio_port")) return;
    assign(&Settings::udp_audio_port, in.integer("udp_audio_port"));
    if (!in.has("udp_audio_bind_address")) return;
    assign(&Settings::udp_audio_bind_address, in.text("udp_audio_bind_address"));
    if (!in.has("udp_audio_buffer_duration")) return;
    assign_decimal(&Settings::udp_audio_buffer_duration, in.number("udp_audio_buffer_duration"));
  }();
  [&] {
    if (!in.has("rtp_console_port")) return;
    assign(&Settings::rtp_console_port, in.integer("rtp_console_port"));
    if (!in.has("rtp_radio_port")) return;
    assign(&Settings::rtp_radio_port, in.integer("rtp_radio_port"));
    const bool given =
        in.has("rtp_multicast_group") && !in.required("rtp_multicast_group").is_null();
    assign(&Settings::rtp_multicast_group,
           given ? in.text("rtp_multicast_group") : std::string());
  }();
  if (in.has("udp_audio_allowed_senders")) {
    const std::string senders = trim(in.text("udp_audio_allowed_senders"));
    if (const auto reason = setting_text_error("udp_audio_allowed_senders", senders))
      throw OutOfRange("Invalid udp_audio_allowed_senders: " + *reason);
    assign(&Settings::udp_audio_allowed_senders, senders);
  }
  [&] {
    if (!in.has("unknown_tone_detection_enabled")) return;
    assign(&Settings::unknown_tone_detection_enabled,
           in.integer("unknown_tone_detection_enabled"));
    const std::pair<const char*, Decimal Settings::*> numbers[] = {
        {"unknown_tone_tolerance", &Settings::unknown_tone_tolerance},
        {"unknown_atone_minlength", &Settings::unknown_atone_minlength},
        {"unknown_btone_minlength", &Settings::unknown_btone_minlength},
        {"unknown_longtone_minlength", &Settings::unknown_longtone_minlength}};
    for (const auto& [key, field] : numbers) {
      if (!in.has(key)) return;
      assign_decimal(field, in.number(key));
    }
  }();

  keep_on_error("create_cvn_pager_group_on_unknown_tone", [&] {
    assign(&Settings::create_cvn_pager_group_on_unknown_tone,
           in.integer("create_cvn_pager_group_on_unknown_tone"));
  });

  // Five-tone group: the format changes only when all three members are present.
  [&] {
    if (!in.has("tone_format")) {
      HLV_WARNING("Five-tone settings not provided in GUI data: 'tone_format'");
      return;
    }
    const std::string format = in.text("tone_format");
    if (!in.has("tone_strength_threshold")) {
      HLV_WARNING("Five-tone settings not provided in GUI data: 'tone_strength_threshold'");
      return;
    }
    assign_decimal(&Settings::tone_strength_threshold, in.number("tone_strength_threshold"));
    if (!in.has("five_tone_tolerance")) {
      HLV_WARNING("Five-tone settings not provided in GUI data: 'five_tone_tolerance'");
      return;
    }
    assign_decimal(&Settings::five_tone_tolerance, in.number("five_tone_tolerance"));
    HLV_INFO("Received tone_format from GUI: '{}'", format);
    std::string names;
    for (const char* name : FIVE_TONE_CODE_SYSTEMS)
      names += (names.empty() ? "['" : ", '") + std::string(name) + "'";
    HLV_INFO("Available formats: {}", names + "]");
    if (is_five_tone_code_system(format)) {
      // The decoder looks its frequency table up from tone_format on every block.
      assign(&Settings::tone_format, format);
      HLV_INFO("Updated five-tone format to: {}", format);
    } else {
      HLV_WARNING("Invalid tone_format received: '{}' - keeping current format: {}", format,
                  current_settings().tone_format);
    }
  }();

  // Automatic threshold.
  [&] {
    const std::pair<const char*, Decimal Settings::*> numbers[] = {
        {"auto_threshold_offset", &Settings::auto_threshold_offset},
        {"filter_alpha_fast", &Settings::filter_alpha_fast},
        {"filter_alpha_slow", &Settings::filter_alpha_slow}};
    for (const auto& [key, field] : numbers) {
      if (!in.has(key)) continue;
      const auto v = as_number(in.required(key));
      if (v) PostedSettings::within_limits(key, *v);
      if (!v) {
        HLV_WARNING("Error converting auto threshold advanced settings to float: could not "
                    "convert {} value '{}' to float",
                    key, in.required(key).is_string() ? in.required(key).get<std::string>()
                                                      : in.required(key).dump());
        return;
      }
      assign_decimal(field, *v);
      HLV_DEBUG("Updated {}: {}", key, format_decimal(*v));
    }
    const Settings s = current_settings();
    HLV_INFO("Auto threshold advanced settings updated: offset={}, fast_alpha={}, slow_alpha={}",
             format_decimal(s.auto_threshold_offset), format_decimal(s.filter_alpha_fast),
             format_decimal(s.filter_alpha_slow));
  }();
  if (in.has("auto_threshold_enabled")) {
    if (const auto v = as_integer(in.required("auto_threshold_enabled"))) {
      assign(&Settings::auto_threshold_enabled, *v != 0);
      HLV_INFO("Auto threshold enabled updated: {}", *v != 0 ? "True" : "False");
    }
  }

  const std::string level = in.choice("log_level");
  if (level == current_settings().log_level) return std::nullopt;
  assign(&Settings::log_level, level);
  return level;
}

// ---- routes ---------------------------------------------------------------------------------

HttpResponse send_config_json(const HttpRequest&) {
  const IniDocument doc = IniDocument::load(settings_file_path());
  if (!doc.has_section(SETTINGS_SECTION))
    throw std::runtime_error(std::string("No section: '") + SETTINGS_SECTION + "'");
  ojson sections = sections_object(doc);
  ojson& section = sections[SETTINGS_SECTION];
  // The settings as the program reads them ("%%" is one "%"), which is what the page posts back
  // and the writer stores literally again; a value that does not read is shown as written.
  for (const auto& key : doc.keys(SETTINGS_SECTION))
    section[key] = doc.get_or(SETTINGS_SECTION, key, section[key].get<std::string>());
  for (const char* key : PASSWORD_KEYS) {
    if (section.contains(key) && !section[key].get<std::string>().empty())
      section[key] = base64_encode(PASSWORD_PLACEHOLDER);
  }
  // The service account key is a secret as well (stored as plain text).
  if (section.contains("cvn_api_key") && !section["cvn_api_key"].get<std::string>().empty())
    section["cvn_api_key"] = PASSWORD_PLACEHOLDER;
  ojson inputs = ojson::array();
  for (const auto& d : input_devices()) inputs.push_back(d.name);
  ojson outputs = ojson::array();
  for (const auto& d : output_devices()) outputs.push_back(d.name);
  section["Input Devices"] = std::move(inputs);
  section["Output Devices"] = std::move(outputs);
  return HttpResponse::json(sections.dump());
}

HttpResponse receive_config_json(const HttpRequest& request, ConfigRouteOptions& options) {
  const ojson body = json_object_body(request);
  if (!body.contains("data")) throw BadRequest("Missing data");
  ojson data = body.at("data");
  if (data.is_string()) {
    auto parsed = parse_json_bounded<ojson>(data.get<std::string>());
    if (!parsed) throw BadRequest("The data is not JSON");
    data = std::move(*parsed);
  }
  if (!data.is_object() || !data.contains(SETTINGS_SECTION) ||
      !data.at(SETTINGS_SECTION).is_object())
    throw BadRequest(std::string("The data holds no ") + SETTINGS_SECTION + " object");
  const ojson& section = data.at(SETTINGS_SECTION);
  refuse_line_breaks(section);

  StagedSettings staged;
  const auto new_level = stage_posted_settings(PostedSettings(section), staged);
  if (staged.view().instance_id == "none") staged.assign(&Settings::instance_id, std::string());
  HLV_INFO("About to write config - fivetone_tone_format = '{}'", staged.view().tone_format);
  std::vector<std::string> set_keys;
  for (const char* key : PAGE_KEYS)
    if (section.contains(key)) set_keys.emplace_back(key);
  staged.save(set_keys);  // a settings file that cannot be written leaves everything as it was
  if (new_level) {
    HLV_INFO("Log level changed to: {}", *new_level);
    options.setup_logging(*new_level);
    HLV_INFO("Logging reinitialized at level: {}", *new_level);
  }
  // The settings are saved at this point: a failing follow-up step is logged, not answered.
  try {
    if (options.update_icon_menu) options.update_icon_menu();
  } catch (const std::exception&) {
    HLV_EXCEPTION("Error in update_icon_menu");
  }
  try {
    options.update_tones();
  } catch (const std::exception&) {
    HLV_EXCEPTION("Error in updatetones");
  }
  return HttpResponse::json({{"status", "success"}});
}

std::string tone_file_path(const ConfigRouteOptions& options, const std::string& name) {
  return options.folder.empty() ? name : (options.folder / name).string();
}


// Whether the tone-file routes may open or write this name: a bare name ending in ".cfg" that
// is none of the program's own files (settings, secrets, state; the settings file in use
// whatever its name), and no symbolic link or other special entry. Letter case is ignored, for
// folders that ignore it too. What such a file holds is checked as well (is_tone_file_text).
bool is_tone_file_name(const ConfigRouteOptions& options, const std::string& name) {
  if (!is_plain_file_name(name)) return false;
  const std::string folded = ascii_lower(name);
  if (folded.size() <= 4 || folded.compare(folded.size() - 4, 4, ".cfg") != 0) return false;
  if (is_program_file(name)) return false;
  const std::filesystem::path path = tone_file_path(options, name);
  return !same_file(path, std::filesystem::path(settings_file_path())) && !is_link_or_special(path);
}

// A file whose sections are not all tone sets is no tone file, whatever its name: it is
// neither handed out nor overwritten by the tone-file routes.
void refuse_other_files(const IniDocument& config) {
  if (!holds_only_tone_sets(config)) throw BadRequest("Not a tone file");
}

// Whether writing tone sets to `path` would replace a readable file that is no tone file. A file
// that does not read as text of the dialect (an encrypted tone file, a broken one) may be
// replaced: the program keeps no settings it cannot read.
bool overwrites_other_file(const std::string& path) {
  std::string text;
  try {
    text = read_regular_file(path);
  } catch (const SafeFileError&) {
    return false;  // none there (or unreadable: the write reports it)
  }
  try {
    return !holds_only_tone_sets(IniDocument::parse(text, path));
  } catch (const IniError&) {
    return false;
  }
}

// What the pages see of the service account key: whether one is set, never the key.
std::string api_key_shown() {
  return current_settings().cvn_api_key.empty() ? "" : PASSWORD_PLACEHOLDER;
}

HttpResponse send_tones_json(const HttpRequest& request, const ConfigRouteOptions& options) {
  std::string tonefile = request.param("tonefile");
  if (tonefile.empty()) tonefile = TONE_FILE_NAME;
  if (!is_tone_file_name(options, tonefile)) throw BadRequest("Invalid tone file name");
  const std::string key = request.param("key");
  const std::string path = tone_file_path(options, tonefile);

  ojson sections = ojson::object();
  if (key.empty()) {
    std::optional<std::string> text;
    try {
      text = read_regular_file(path);
    } catch (const SafeFileError&) {
      // Missing or unreadable: no sections.
    }
    if (text) {
      std::optional<IniDocument> config;
      try {
        config = IniDocument::parse(*text, tonefile);
      } catch (const IniError& e) {
        // Text that does not parse is shown with the line at fault; bytes that are no text
        // are most likely a file saved with a key.
        return HttpResponse::json({{"error", "Unreadable tone file"},
                                   {"message", e.what()},
                                   {"is_text", is_valid_utf8(*text)}},
                                  422);
      }
      refuse_other_files(*config);
      sections = sections_object(*config);
    }
  } else {
    HLV_DEBUG("Key length: {}", utf8_length(key));
    if (utf8_length(key) != DES_BLOCK_SIZE) {
      HLV_ERROR("Decryption Error - Key Length Incorrect - Must be Exactly 8 Characters");
    } else {
      std::optional<std::string> plain;
      try {
        plain = des_ecb_decrypt(read_regular_file(path), key);
      } catch (const std::exception&) {
        HLV_EXCEPTION("Error in send_tones_json");
      }
      if (plain) {
        try {
          if (!is_valid_utf8(*plain)) throw IniError("not UTF-8 text");
          const IniDocument config = IniDocument::parse(*plain, tonefile);
          refuse_other_files(config);
          sections = sections_object(config);
        } catch (const IniError&) {
          HLV_ERROR("Decryption Error - Error Decrypting File - Please Check Key");
        }
      }
    }
  }
  return HttpResponse::json(
      nlohmann::json::array({sections.dump(), api_key_shown()}));
}

// The reason the tone reader would not take one of the sets as written (naming it), or
// nullopt: a set the station would leave out, or a value it would replace, is not saved.
std::optional<std::string> refused_tone_set(const IniDocument& config) {
  for (const auto& section : config.sections()) {
    const ToneSetReading reading = read_tone_set(config, section);
    if (!reading.problems.empty())
      return "Invalid tone set " + section + ": " + reading.problems_text();
  }
  return std::nullopt;
}

HttpResponse tones_status(const std::string& status, const std::string& message = {}) {
  nlohmann::json answer{{"status", status}};
  if (!message.empty()) answer["message"] = message;
  return HttpResponse::json(answer);
}

std::string optional_text(const ojson& body, const char* member) {
  if (!body.contains(member) || body.at(member).is_null()) return "";
  if (!body.at(member).is_string())
    throw std::invalid_argument(std::string(member) + " must be a text");
  return body.at(member).get<std::string>();
}

HttpResponse receive_tones_json(const HttpRequest& request, const ConfigRouteOptions& options) {
  const ojson body = json_object_body(request);
  try {
    const bool data_is_text = body.contains("data") && body.at("data").is_string();
    const bool data_given =
        body.contains("data") && !body.at("data").is_null() &&
        !(data_is_text && body.at("data").get<std::string>().empty()) &&
        !(body.at("data").is_object() && body.at("data").empty());
    const std::string filename = optional_text(body, "filename");
    if (!data_given || filename.empty()) {
      HLV_ERROR("Missing required data or filename in tones request");
      return tones_status("error", "Missing data or filename");
    }
    if (!is_tone_file_name(options, filename)) return tones_status("error", "Invalid filename");
    const std::string key = optional_text(body, "key");

    ojson tonesets;
    if (data_is_text) {
      auto parsed = parse_json_bounded<ojson>(body.at("data").get<std::string>());
      if (!parsed) {
        HLV_ERROR("Invalid JSON data in tones request: {}",
                  "not JSON, or nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
        return tones_status("error", "Invalid JSON data");
      }
      tonesets = std::move(*parsed);
    } else {
      tonesets = body.at("data");
    }
    if (!tonesets.is_object()) {
      HLV_ERROR("Invalid JSON data in tones request: not an object of tone sets");
      return tones_status("error", "Invalid JSON data");
    }

    HLV_DEBUG("Received tones data for {} tonesets", tonesets.size());
    std::vector<std::string> names;
    for (auto& [name, fields] : tonesets.items()) {
      if (!fields.is_object())
        throw std::invalid_argument("Tone set " + name + " is not an object of fields");
      // Option names are folded to lower case when written, so every spelling goes.
      for (auto it = fields.begin(); it != fields.end();) {
        std::string folded = it.key();
        std::transform(folded.begin(), folded.end(), folded.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        it = folded == "amr_emails" ? fields.erase(it) : std::next(it);
      }
      names.push_back(name);
    }
    const IniDocument config = create_tones_config(tonesets, sort_tonesets(names));
    if (const auto refused = refused_tone_set(config)) {
      HLV_ERROR("Refused tones request: {}", *refused);
      return tones_status("error", *refused);
    }
    const std::string path = tone_file_path(options, filename);
    if (overwrites_other_file(path)) {
      HLV_ERROR("Refused tones request: {} is not a tone file", filename);
      return tones_status("error", "Not a tone file");
    }
    bool written = false;
    {
      // Two saves at once must not interleave their writes of one file.
      static std::mutex write_mutex;
      std::lock_guard<std::mutex> lock(write_mutex);
      written = key.empty() ? write_tones_file(config, path)
                            : write_encrypted_tones_file(config, path, key);
    }
    if (!written) return tones_status("error", "Failed to write tones file");
    if (filename == TONE_FILE_NAME) {
      HLV_INFO("Reloading tones configuration");
      options.reload_tone_table();
    }
    return tones_status("success");
  } catch (const RefusedToneValue& e) {
    HLV_ERROR("Refused tones request: {}", e.what());
    return tones_status("error", e.what());
  } catch (const std::exception& e) {
    HLV_EXCEPTION("Error in receive_tones_json");
    return tones_status("error", std::string("Internal error: ") + e.what());
  }
}

// The integer after a prefix, as int() reads it (blanks around it allowed). A number beyond
// the range of long long sorts as the largest (or smallest) one.
long long integer_after(const std::string& name, std::size_t prefix_length) {
  const std::string digits = trim(name.substr(prefix_length));
  if (const auto n = parse_integer(digits)) return *n;
  const bool negative = !digits.empty() && digits[0] == '-';
  const std::size_t first = !digits.empty() && (digits[0] == '-' || digits[0] == '+') ? 1 : 0;
  const bool whole = digits.size() > first &&
                     std::all_of(digits.begin() + static_cast<std::ptrdiff_t>(first), digits.end(),
                                 [](unsigned char c) { return std::isdigit(c) != 0; });
  if (!whole) throw std::invalid_argument("Tone set name without a number: " + name);
  return negative ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
}

long long saturating_add(long long number, long long offset) {
  return number > std::numeric_limits<long long>::max() - offset
             ? std::numeric_limits<long long>::max()
             : number + offset;
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// An option name that reads back as itself: no separator, no line break, not a comment or
// section line, no blanks around it (they would be trimmed away or make a continuation line).
void check_option_name(const std::string& section, const std::string& name) {
  const bool ok = !name.empty() && name == trim(name) &&
                  name.find_first_of("=:\r\n") == std::string::npos && name[0] != '#' &&
                  name[0] != ';' && name[0] != '[';
  if (!ok) throw std::invalid_argument("Invalid field name in tone set " + section + ": " + name);
}

void check_section_name(const std::string& name) {
  const bool ok = !name.empty() && name == trim(name) && !has_line_break(name) &&
                  name != INI_DEFAULT_SECTION;
  if (!ok) throw std::invalid_argument("Invalid tone set name: " + name);
}

// A line of a multi-line value that begins with "#" or ";" would read back as a comment and be
// lost: such a value is refused (the dialect has no way to write it).
void check_value_lines(const std::string& section, const std::string& field,
                       const std::string& value) {
  for (std::size_t start = value.find('\n'); start != std::string::npos;
       start = value.find('\n', start + 1)) {
    const std::string line = trim(value.substr(start + 1, value.find('\n', start + 1) - start - 1));
    if (!line.empty() && (line[0] == '#' || line[0] == ';'))
      throw RefusedToneValue("Invalid " + field + " in tone set " + section +
                             ": a line after the first begins with '" + line[0] +
                             "', which the tone file would read as a comment");
  }
}

// Carriage returns end lines for the reader but are not indented by the writer: every line
// end becomes "\n", which the writer turns into a continuation line.
std::string normalised_line_ends(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r') {
      out += '\n';
      if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

}  // namespace

// ---- public helpers -------------------------------------------------------------------------

std::vector<std::string> sort_tonesets(const std::vector<std::string>& names) {
  std::vector<std::pair<long long, std::string>> keyed;
  for (const auto& name : names) {
    long long number = 999999;
    if (starts_with(name, "Tone")) number = integer_after(name, 4);
    else if (starts_with(name, "FiveTone")) number = saturating_add(integer_after(name, 8), 200);
    else if (starts_with(name, "Longtone")) number = saturating_add(integer_after(name, 8), 500);
    keyed.emplace_back(number, name);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> sorted;
  for (auto& [number, name] : keyed) sorted.push_back(std::move(name));
  return sorted;
}

IniDocument create_tones_config(const nlohmann::ordered_json& tonesets,
                                const std::vector<std::string>& order) {
  IniDocument config;
  for (const auto& name : order) {
    check_section_name(name);
    config.add_section(name);
    for (const auto& [field, value] : tonesets.at(name).items()) {
      check_option_name(name, field);
      const std::string text = normalised_line_ends(value_text(value));
      check_value_lines(name, field, text);
      HLV_DEBUG("Setting {}.{} = {}", name, field, text);
      config.set(name, field, text);
    }
  }
  return config;
}

bool write_tones_file(const IniDocument& config, const std::string& path) {
  try {
    replace_file(path, config.serialise());
    HLV_INFO("Successfully wrote tones file: {}", path);
    return true;
  } catch (const std::exception&) {
    HLV_EXCEPTION("Error writing tones file " + path);
    return false;
  }
}

bool write_encrypted_tones_file(const IniDocument& config, const std::string& path,
                                const std::string& key) {
  if (utf8_length(key) != DES_BLOCK_SIZE) {
    HLV_ERROR("Encryption key must be exactly 8 characters");
    return false;
  }
  try {
    std::string plain = config.serialise();
    if (plain.size() % DES_BLOCK_SIZE != 0)
      plain.append(DES_BLOCK_SIZE - plain.size() % DES_BLOCK_SIZE, ';');
    replace_file(path, des_ecb_encrypt(plain, key));
    HLV_INFO("Successfully wrote encrypted tones file: {}", path);
    return true;
  } catch (const std::exception&) {
    HLV_EXCEPTION("Error writing encrypted tones file " + path);
    return false;
  }
}

void register_config_routes(ConfigRouteOptions options) {
  const auto reread = [folder = options.folder] {
    ReadTonesOptions read_options;
    read_options.folder = folder;
    readtones(tone_config_dict(), no_alerts_active, read_options);
  };
  if (!options.update_tones) options.update_tones = reread;
  if (!options.reload_tone_table) options.reload_tone_table = reread;
  if (!options.setup_logging)
    options.setup_logging = [](const std::string& level) { halvora::setup_logging(level); };

  auto shared = std::make_shared<ConfigRouteOptions>(std::move(options));
  add_route("GET", "/api/config_json", send_config_json);
  add_route("POST", "/api/config_json",
            [shared](const HttpRequest& r) { return receive_config_json(r, *shared); });
  add_route("GET", "/api/tones_json",
            [shared](const HttpRequest& r) { return send_tones_json(r, *shared); });
  add_route("POST", "/api/tones_json",
            [shared](const HttpRequest& r) { return receive_tones_json(r, *shared); });
}

}  // namespace halvora::web
