// Reading and writing the settings file.
#include <cctype>
#include <climits>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/ini.hpp"
#include "core/logging.hpp"
#include "core/number_text.hpp"
#include "core/settings.hpp"

namespace halvora {

namespace {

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

  // Base64 of the UTF-8 bytes; anything that does not decode to UTF-8 text is empty.
  std::string password(const char* key) const {
    const auto bytes = base64_decode(text(key, ""));
    return bytes && is_valid_utf8(*bytes) ? *bytes : std::string();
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
  s.email_send_sequential = r.text("email_send_sequential", s.email_send_sequential);
  {
    std::string lower = s.email_send_sequential;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "verizon") s.email_send_sequential = "Verizon";
  }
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
    for (const auto& [key, value] : settings_file_values(s)) doc.set(SETTINGS_SECTION, key, value);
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

void write_config() {
  static std::mutex write_mutex;
  std::lock_guard<std::mutex> lock(write_mutex);
  write_settings_file(settings_file_path(), current_settings());
}

}  // namespace halvora
