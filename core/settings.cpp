// Reading and writing the settings file.
#include <cctype>
#include <climits>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/text_case.hpp"
#include "core/ini.hpp"
#include "core/logging.hpp"
#include "core/number_text.hpp"
#include "core/settings.hpp"

namespace halvora {

namespace {

// The UTF-8 text of a value that is Base64 in the strict sense: blanks and line breaks aside,
// only the alphabet, whole groups of four, "=" only as the final fill. Empty for an empty value.
std::optional<std::string> strict_base64_text(const std::string& value) {
  std::string compact;
  for (char c : value)
    if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
  if (compact.size() % 4 != 0) return std::nullopt;
  const auto data_end = compact.find_last_not_of('=');
  const std::size_t fill = data_end == std::string::npos ? compact.size() : compact.size() - data_end - 1;
  if (fill > 2) return std::nullopt;
  for (std::size_t i = 0; i + fill < compact.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(compact[i]);
    if (!std::isalnum(c) && c != '+' && c != '/') return std::nullopt;
  }
  const auto bytes = base64_decode(compact);
  if (!bytes || !is_valid_utf8(*bytes) || base64_encode(*bytes) != compact) return std::nullopt;
  return bytes;
}

// ---- limits ---------------------------------------------------------------------------------

struct IntLimit {
  const char* key;
  int Settings::*field;
  long long low, high;
};
struct DecimalLimit {
  const char* key;
  Decimal Settings::*field;
  double low, high;
  bool low_open;  // the low end itself is not allowed
};
struct ChoiceLimit {
  const char* key;
  std::string Settings::*field;
  std::vector<const char*> choices;
  bool keep_spelling;  // any letter case is taken as written (the logger reads any)
};

constexpr long long MAX_PORT = 65535;

const std::vector<IntLimit>& int_limits() {
  static const std::vector<IntLimit> limits = {
      {"email_port", &Settings::email_port, 1, MAX_PORT},
      {"upload_ftp_port", &Settings::upload_ftp_port, 1, MAX_PORT},
      {"gui_remote_access_port", &Settings::gui_remote_access_port, 1, MAX_PORT},
      {"udp_audio_port", &Settings::udp_audio_port, 1, MAX_PORT},
      {"rtp_console_port", &Settings::rtp_console_port, 0, MAX_PORT},  // 0: not used
      {"rtp_radio_port", &Settings::rtp_radio_port, 0, MAX_PORT},
      // The capture, the network sources and the detector's block sizes.
      {"audio_sample_rate", &Settings::audio_sample_rate, 8000, 48000},
  };
  return limits;
}

const std::vector<DecimalLimit>& decimal_limits() {
  static const std::vector<DecimalLimit> limits = {
      {"tone_offset", &Settings::tone_offset, -0.5, 0.5, false},
      {"mp3_loudnorm_i", &Settings::mp3_loudnorm_i, -70, -5, false},  // ffmpeg's loudnorm
      {"mp3_loudnorm_tp", &Settings::mp3_loudnorm_tp, -9, 0, false},
      {"mp3_loudnorm_lra", &Settings::mp3_loudnorm_lra, 1, 50, false},
      {"update_interval", &Settings::update_interval, 0.5, 1440, false},  // minutes
      {"max_vox_extend_seconds", &Settings::max_vox_extend_seconds, 0, 3600, false},
      {"udp_audio_buffer_duration", &Settings::udp_audio_buffer_duration, 0, 60, true},
      {"unknown_tone_tolerance", &Settings::unknown_tone_tolerance, 0, 0.5, true},
      {"unknown_atone_minlength", &Settings::unknown_atone_minlength, 0, 60, true},
      {"unknown_btone_minlength", &Settings::unknown_btone_minlength, 0, 60, true},
      {"unknown_longtone_minlength", &Settings::unknown_longtone_minlength, 0, 60, true},
      {"tone_strength_threshold", &Settings::tone_strength_threshold, 0, 1000, false},
      {"five_tone_tolerance", &Settings::five_tone_tolerance, 0, 0.5, true},
      {"auto_threshold_offset", &Settings::auto_threshold_offset, 0, 100, false},
      {"filter_alpha_fast", &Settings::filter_alpha_fast, 0, 1, true},
      {"filter_alpha_slow", &Settings::filter_alpha_slow, 0, 1, true},
  };
  return limits;
}

const std::vector<ChoiceLimit>& choice_limits() {
  static const std::vector<ChoiceLimit> limits = {
      {"audio_channel", &Settings::audio_channel, {"mono", "left", "right"}, false},
      {"email_send_sequential", &Settings::email_send_sequential, {"none", "Verizon", "all"},
       false},
      {"log_level", &Settings::log_level, {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}, true},
  };
  return limits;
}

template <typename Limit>
const Limit* find_limit(const std::vector<Limit>& limits, const std::string& key) {
  for (const auto& limit : limits)
    if (key == limit.key) return &limit;
  return nullptr;
}


// Start-up: a value outside its limits takes the default, with a warning naming the key.
void apply_limits(Settings& s) {
  const Settings defaults;
  const auto warn = [](const char* key, const std::string& value, const std::string& reason,
                       const std::string& fallback) {
    HLV_WARNING("Setting {} = '{}' in the settings file {}; using the default {}", key, value,
                reason, fallback);
  };
  for (const auto& limit : int_limits()) {
    if (const auto reason = setting_limit_error(limit.key, s.*limit.field)) {
      warn(limit.key, std::to_string(s.*limit.field), *reason,
           std::to_string(defaults.*limit.field));
      s.*limit.field = defaults.*limit.field;
    }
  }
  for (const auto& limit : decimal_limits()) {
    if (const auto reason = setting_limit_error(limit.key, s.*limit.field)) {
      warn(limit.key, format_decimal(s.*limit.field), *reason,
           format_decimal(defaults.*limit.field));
      s.*limit.field = defaults.*limit.field;
    }
  }
  for (const auto& limit : choice_limits()) {
    if (const auto canonical = setting_choice(limit.key, s.*limit.field)) {
      s.*limit.field = *canonical;
    } else {
      warn(limit.key, s.*limit.field, "must be one of " + setting_choices(limit.key),
           defaults.*limit.field);
      s.*limit.field = defaults.*limit.field;
    }
  }
}

// Typed reads of `Section1`: a missing or unreadable value gives the default.
class SectionReader {
 public:
  explicit SectionReader(const IniDocument& doc) : doc_(doc) {}

  std::string text(const char* key, const std::string& fallback) const {
    return doc_.get_or(SETTINGS_SECTION, key, fallback);
  }

  int integer(const char* key, int fallback) const {
    const long long v = doc_.get_int_or(SETTINGS_SECTION, key, fallback);
    return v < INT_MIN || v > INT_MAX ? fallback : static_cast<int>(v);
  }

  Decimal decimal(const char* key, const Decimal& fallback) const {
    try {
      return Decimal(doc_.get_double(SETTINGS_SECTION, key));
    } catch (const IniError&) {
      return fallback;
    }
  }

  bool truth(const char* key, bool fallback) const {
    return doc_.get_bool_or(SETTINGS_SECTION, key, fallback);
  }

  // Base64 of the UTF-8 bytes. A value written by hand as the plain password (it is not
  // strict Base64 of UTF-8 text) is taken as written, with a warning that names the key only.
  std::string password(const char* key) const {
    const std::string stored = text(key, "");
    if (const auto bytes = strict_base64_text(stored)) return *bytes;
    HLV_WARNING("{} in the settings file is not Base64; taking it as the plain password (it is "
                "stored as Base64 at the next save)",
                key);
    return stored;
  }

  std::string required_text(const char* key) const {
    try {
      return doc_.get(SETTINGS_SECTION, key);
    } catch (const IniError& e) {
      throw SettingsError(e.what());
    }
  }

  double required_decimal(const char* key) const {
    try {
      return doc_.get_double(SETTINGS_SECTION, key);
    } catch (const IniError& e) {
      throw SettingsError(e.what());
    }
  }

 private:
  const IniDocument& doc_;
};

std::string security_for_port(int port) {
  if (port == 465) return "SSL";
  if (port == 25) return "none";
  return "STARTTLS";
}

// Loads the settings file and checks that it has `Section1`.
IniDocument load_settings_document(const std::string& path) {
  IniDocument doc;
  try {
    doc = IniDocument::load(path);
  } catch (const IniError& e) {
    throw SettingsError(e.what());
  }
  if (!doc.has_section(SETTINGS_SECTION))
    throw SettingsError(std::string("No section: '") + SETTINGS_SECTION + "' in '" + path + "'");
  return doc;
}

Settings read_settings(const IniDocument& doc) {
  const SectionReader r(doc);
  Settings s;  // the built-in defaults

  s.cvn_api_key = r.text("cvn_api_key", s.cvn_api_key);
  s.email_user = r.text("email_user", s.email_user);
  s.email_from = r.text("email_from", s.email_user);
  s.email_pwd = r.password("email_pwd");
  s.email_server = r.text("email_server", s.email_server);
  s.email_port = r.integer("email_port", s.email_port);
  s.email_security = r.text("email_security", security_for_port(s.email_port));
  s.upload_ftp_server = r.text("upload_ftp_server", s.upload_ftp_server);
  s.upload_ftp_port = r.integer("upload_ftp_port", s.upload_ftp_port);
  s.upload_ftp_username = r.text("upload_ftp_username", s.upload_ftp_username);
  s.upload_ftp_password = r.password("upload_ftp_password");
  s.upload_ftp_remote_path = r.text("upload_ftp_remote_path", s.upload_ftp_remote_path);
  s.upload_file_prefix = r.text("upload_file_prefix", s.upload_file_prefix);
  s.tone_offset = r.required_decimal("tone_offset");
  s.mp3_bitrate = r.required_text("mp3_bitrate");
  s.mp3_loudnorm_enabled = r.integer("mp3_loudnorm_enabled", s.mp3_loudnorm_enabled);
  s.mp3_loudnorm_i = r.decimal("mp3_loudnorm_i", s.mp3_loudnorm_i);
  s.mp3_loudnorm_tp = r.decimal("mp3_loudnorm_tp", s.mp3_loudnorm_tp);
  s.mp3_loudnorm_lra = r.decimal("mp3_loudnorm_lra", s.mp3_loudnorm_lra);
  s.bcc = r.integer("bcc", s.bcc);
  s.copy_from_email = r.integer("copy_from_email", s.copy_from_email);
  s.email_priority = r.text("email_priority", s.email_priority);
  s.update_interval = r.decimal("update_interval", s.update_interval);
  s.audio_channel = r.text("audio_channel", s.audio_channel);
  s.email_authentication = r.integer("email_authentication", s.email_authentication);
  s.keep_wav = r.integer("keep_wav", s.keep_wav);
  s.allow_remote_access = r.integer("allow_remote_access", s.allow_remote_access);
  s.gui_remote_access_port = r.integer("gui_remote_access_port", s.gui_remote_access_port);
  s.instance_id = r.text("instance_id", s.instance_id);
  if (s.instance_id == "none") s.instance_id.clear();
  // Letter case is normalised with the other limits ("verizon" becomes "Verizon").
  s.email_send_sequential = r.text("email_send_sequential", s.email_send_sequential);
  s.max_vox_extend_seconds = r.decimal("max_vox_extend_seconds", s.max_vox_extend_seconds);
  s.udp_audio_enabled = r.integer("udp_audio_enabled", s.udp_audio_enabled);
  s.udp_audio_port = r.integer("udp_audio_port", s.udp_audio_port);
  s.udp_audio_bind_address = r.text("udp_audio_bind_address", s.udp_audio_bind_address);
  s.udp_audio_buffer_duration = r.decimal("udp_audio_buffer_duration", s.udp_audio_buffer_duration);
  s.rtp_console_port = r.integer("rtp_console_port", s.rtp_console_port);
  s.rtp_radio_port = r.integer("rtp_radio_port", s.rtp_radio_port);
  s.rtp_multicast_group = r.text("rtp_multicast_group", s.rtp_multicast_group);
  s.unknown_tone_detection_enabled =
      r.integer("unknown_tone_detection_enabled", s.unknown_tone_detection_enabled);
  s.unknown_tone_tolerance = r.decimal("unknown_tone_tolerance", s.unknown_tone_tolerance);
  s.unknown_atone_minlength = r.decimal("unknown_atone_minlength", s.unknown_atone_minlength);
  s.unknown_btone_minlength = r.decimal("unknown_btone_minlength", s.unknown_btone_minlength);
  s.unknown_longtone_minlength =
      r.decimal("unknown_longtone_minlength", s.unknown_longtone_minlength);
  s.create_cvn_pager_group_on_unknown_tone = r.integer(
      "create_cvn_pager_group_on_unknown_tone", s.create_cvn_pager_group_on_unknown_tone);

  try {
    const std::string tone_format = doc.get(SETTINGS_SECTION, "tone_format");
    HLV_INFO("Loading tone_format from config: '{}'", tone_format);
    if (is_five_tone_code_system(tone_format)) {
      s.tone_format = tone_format;
      HLV_INFO("Loaded five-tone format: {}", tone_format);
    } else {
      HLV_WARNING("Invalid tone_format in config: '{}' - using default EIA", tone_format);
    }
  } catch (const IniError& e) {
    HLV_INFO("No tone_format in config, using default EIA: {}", e.what());
  }

  s.tone_strength_threshold = r.decimal("tone_strength_threshold", s.tone_strength_threshold);
  s.five_tone_tolerance = r.decimal("five_tone_tolerance", s.five_tone_tolerance);
  s.input_device_index = r.integer("input_device_index", s.input_device_index.value_or(0));
  s.output_device_index = r.integer("output_device_index", s.output_device_index.value_or(0));
  s.input_device_name = r.text("input_device_name", s.input_device_name);
  s.output_device_name = r.text("output_device_name", s.output_device_name);

  // Held as an integer: the nearest one, halves to even. Raised to 1 later in start-up.
  const double threshold = std::nearbyint(r.required_decimal("audio_threshold"));
  if (!(threshold >= INT_MIN && threshold <= INT_MAX))
    throw SettingsError("audio_threshold is out of range: " + format_decimal(threshold));
  s.audio_threshold = static_cast<int>(threshold);

  s.audio_sample_rate = r.integer("audio_sample_rate", s.audio_sample_rate);
  s.auto_threshold_enabled = r.truth("auto_threshold_enabled", s.auto_threshold_enabled);
  s.auto_threshold_offset = r.decimal("auto_threshold_offset", s.auto_threshold_offset);
  s.filter_alpha_fast = r.decimal("filter_alpha_fast", s.filter_alpha_fast);
  s.filter_alpha_slow = r.decimal("filter_alpha_slow", s.filter_alpha_slow);
  s.log_level = r.text("log_level", s.log_level);
  apply_limits(s);
  return s;
}

std::string decimal_text(const Decimal& d) {
  if (d.integral_form) return std::to_string(static_cast<long long>(d.value));
  return format_decimal(d.value);
}

std::string index_text(const std::optional<int>& index) {
  return index ? std::to_string(*index) : "None";
}

// Every key of `Section1` in the order in which it is set, as written.
std::vector<std::pair<const char*, std::string>> settings_file_values(const Settings& s) {
  using std::to_string;
  return {
      {"audio_threshold", to_string(s.audio_threshold)},
      {"input_device_index", index_text(s.input_device_index)},
      {"output_device_index", index_text(s.output_device_index)},
      {"input_device_name", s.input_device_name},
      {"output_device_name", s.output_device_name},
      {"cvn_api_key", s.cvn_api_key},
      {"email_user", s.email_user},
      {"email_from", s.email_from},
      {"email_pwd", base64_encode(s.email_pwd)},
      {"email_server", s.email_server},
      {"email_port", to_string(s.email_port)},
      {"email_security", s.email_security},
      {"email_authentication", to_string(s.email_authentication)},
      {"tone_offset", decimal_text(s.tone_offset)},
      {"email_priority", s.email_priority},
      {"mp3_bitrate", s.mp3_bitrate},
      {"mp3_loudnorm_enabled", to_string(s.mp3_loudnorm_enabled)},
      {"mp3_loudnorm_i", decimal_text(s.mp3_loudnorm_i)},
      {"mp3_loudnorm_tp", decimal_text(s.mp3_loudnorm_tp)},
      {"mp3_loudnorm_lra", decimal_text(s.mp3_loudnorm_lra)},
      {"bcc", to_string(s.bcc)},
      {"copy_from_email", to_string(s.copy_from_email)},
      {"update_interval", decimal_text(s.update_interval)},
      {"audio_channel", s.audio_channel},
      {"allow_remote_access", to_string(s.allow_remote_access)},
      {"gui_remote_access_port", to_string(s.gui_remote_access_port)},
      {"email_send_sequential", s.email_send_sequential},
      {"upload_ftp_server", s.upload_ftp_server},
      {"upload_ftp_port", to_string(s.upload_ftp_port)},
      {"upload_ftp_username", s.upload_ftp_username},
      {"upload_ftp_password", base64_encode(s.upload_ftp_password)},
      {"upload_ftp_remote_path", s.upload_ftp_remote_path},
      {"upload_file_prefix", s.upload_file_prefix},
      {"max_vox_extend_seconds", decimal_text(s.max_vox_extend_seconds)},
      {"audio_sample_rate", to_string(s.audio_sample_rate)},
      {"log_level", s.log_level},
      {"keep_wav", to_string(s.keep_wav)},
      {"auto_threshold_enabled", s.auto_threshold_enabled ? "True" : "False"},
      {"auto_threshold_offset", decimal_text(s.auto_threshold_offset)},
      {"filter_alpha_fast", decimal_text(s.filter_alpha_fast)},
      {"filter_alpha_slow", decimal_text(s.filter_alpha_slow)},
      {"udp_audio_enabled", to_string(s.udp_audio_enabled)},
      {"udp_audio_port", to_string(s.udp_audio_port)},
      {"udp_audio_bind_address", s.udp_audio_bind_address},
      {"udp_audio_buffer_duration", decimal_text(s.udp_audio_buffer_duration)},
      {"rtp_console_port", to_string(s.rtp_console_port)},
      {"rtp_radio_port", to_string(s.rtp_radio_port)},
      {"rtp_multicast_group", s.rtp_multicast_group},
      {"unknown_tone_detection_enabled", to_string(s.unknown_tone_detection_enabled)},
      {"unknown_tone_tolerance", decimal_text(s.unknown_tone_tolerance)},
      {"unknown_atone_minlength", decimal_text(s.unknown_atone_minlength)},
      {"unknown_btone_minlength", decimal_text(s.unknown_btone_minlength)},
      {"unknown_longtone_minlength", decimal_text(s.unknown_longtone_minlength)},
      {"create_cvn_pager_group_on_unknown_tone",
       to_string(s.create_cvn_pager_group_on_unknown_tone)},
      {"tone_format", s.tone_format},
      {"tone_strength_threshold", decimal_text(s.tone_strength_threshold)},
      {"five_tone_tolerance", decimal_text(s.five_tone_tolerance)},
      {"instance_id", s.instance_id.empty() ? "none" : s.instance_id},
  };
}

}  // namespace

std::optional<std::string> setting_limit_error(const std::string& key, double value) {
  const auto range = [](auto low, auto high) {
    return format_decimal(static_cast<double>(low)) + ".." +
           format_decimal(static_cast<double>(high));
  };
  if (const auto* limit = find_limit(int_limits(), key)) {
    if (!(value >= static_cast<double>(limit->low) && value <= static_cast<double>(limit->high)))
      return "must be " + std::to_string(limit->low) + ".." + std::to_string(limit->high);
    return std::nullopt;
  }
  if (const auto* limit = find_limit(decimal_limits(), key)) {
    const bool low_ok = limit->low_open ? value > limit->low : value >= limit->low;
    if (!(low_ok && value <= limit->high))
      return limit->low_open ? "must be above " + format_decimal(limit->low) + " and at most " +
                                   format_decimal(limit->high)
                             : "must be " + range(limit->low, limit->high);
  }
  return std::nullopt;
}

double checked_setting(const std::string& key, double value) {
  if (const auto reason = setting_limit_error(key, value))
    throw SettingOutOfRange("Invalid " + key + ": " + *reason);
  return value;
}

bool has_setting_choices(const std::string& key) {
  return find_limit(choice_limits(), key) != nullptr;
}

std::optional<std::string> setting_choice(const std::string& key, const std::string& value) {
  const auto* limit = find_limit(choice_limits(), key);
  if (limit == nullptr) return value;
  for (const char* choice : limit->choices)
    if (ascii_lower(choice) == ascii_lower(value)) return limit->keep_spelling ? value : choice;
  return std::nullopt;
}

std::string setting_choices(const std::string& key) {
  std::string text;
  if (const auto* limit = find_limit(choice_limits(), key))
    for (const char* choice : limit->choices) text += (text.empty() ? "" : ", ") + std::string(choice);
  return text;
}

Settings read_settings_file(const std::string& path) {
  try {
    return read_settings(load_settings_document(path));
  } catch (const SettingsError&) {
    throw;
  } catch (const std::exception& e) {
    throw SettingsError(e.what());
  }
}

void load_settings_at_startup() {
  Settings s;
  try {
    s = read_settings_file(settings_file_path());
  } catch (const SettingsError&) {
    HLV_EXCEPTION("Error loading configuration file");
    throw;
  }
  replace_settings(s);

  setup_logging(s.log_level);
  if (s.log_level != "INFO") {
    setup_logging(s.log_level);
    HLV_INFO("Logging reconfigured to level: {}", s.log_level);
  } else {
    HLV_INFO("Logging initialized at level: {}", s.log_level);
  }
  HLV_INFO("Halvora Version: {}", VERSION);
}

void write_settings_file(const std::string& path, const Settings& s) {
  IniDocument doc = load_settings_document(path);
  try {
    // Values are stored literally: a "%" of a setting is written as "%%".
    for (const auto& [key, value] : settings_file_values(s))
      doc.set(SETTINGS_SECTION, key, ini_literal(value));
  } catch (const IniError& e) {
    throw SettingsError(e.what());
  }

  HLV_INFO("Saving tone_format to config: '{}'", s.tone_format);
  HLV_INFO("Saving tone_strength_threshold to config: '{}'",
           format_decimal(s.tone_strength_threshold));
  HLV_INFO("Saving five_tone_tolerance to config: '{}'", format_decimal(s.five_tone_tolerance));

  try {
    doc.save(path);
  } catch (const IniError& e) {
    throw SettingsError(e.what());
  }
}

void save_settings(const std::function<void(Settings&)>& change) {
  static std::mutex write_mutex;
  std::lock_guard<std::mutex> lock(write_mutex);
  Settings changed = current_settings();
  if (change) change(changed);
  const std::string path = settings_file_path();
  try {
    write_settings_file(path, changed);
  } catch (const std::exception& e) {
    throw SettingsSaveError("could not save " + std::filesystem::path(path).filename().string() +
                            ": " + e.what());
  }
  // Applied as a change, not as the copy: values other threads set meanwhile stay.
  if (change) update_settings(change);
}

void write_config() { save_settings(nullptr); }

}  // namespace halvora
