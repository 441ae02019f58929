// The station's settings: every key of `Section1` of the settings file, read once at start-up
// and rewritten by write_config whenever a setting changes at run time.
#pragma once

#include <functional>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace halvora {

inline constexpr const char* VERSION = "77a";
inline constexpr const char* SETTINGS_SECTION = "Section1";

// A decimal setting. It remembers whether its value came from a built-in default written
// without a fractional part (update_interval 14, max_vox_extend_seconds 60), so that the
// writer keeps that form; any value read from the file or assigned later is written in the
// shortest decimal form ("14.0").
struct Decimal {
  double value = 0.0;
  bool integral_form = false;

  Decimal() = default;
  Decimal(double v) : value(v) {}  // NOLINT(google-explicit-constructor)
  static Decimal integral_default(long long v) {
    Decimal d(static_cast<double>(v));
    d.integral_form = true;
    return d;
  }
  operator double() const { return value; }  // NOLINT(google-explicit-constructor)
  Decimal& operator=(double v) {
    value = v;
    integral_form = false;
    return *this;
  }
};

// The five-tone code systems that tone_format may name.
inline constexpr const char* FIVE_TONE_CODE_SYSTEMS[] = {"CCIR1", "EEA",   "EIA",  "ZVEI1",
                                                         "ZVEI2", "ZVEI3", "DZVEI", "PZVEI"};
bool is_five_tone_code_system(const std::string& name);

struct Settings {
  int audio_threshold = 0;                    // required
  std::optional<int> input_device_index = 0;  // absent: no physical input in use ("None")
  std::optional<int> output_device_index = 0;
  std::string input_device_name;   // empty: no name
  std::string output_device_name;  // empty: no name
  std::string cvn_api_key;
  std::string email_user;
  std::string email_from;
  std::string email_pwd;  // plain text in memory, Base64 in the file
  std::string email_server;
  int email_port = 587;
  std::string email_security = "STARTTLS";
  int email_authentication = 1;
  Decimal tone_offset = 0.0;  // required
  std::string email_priority = "3";
  std::string mp3_bitrate;  // required
  int mp3_loudnorm_enabled = 1;
  Decimal mp3_loudnorm_i = -16.0;
  Decimal mp3_loudnorm_tp = -1.5;
  Decimal mp3_loudnorm_lra = 11.0;
  int bcc = 0;
  int copy_from_email = 0;
  Decimal update_interval = Decimal::integral_default(14);  // minutes
  std::string audio_channel = "mono";
  int allow_remote_access = 0;
  int gui_remote_access_port = 8080;
  std::string email_send_sequential = "none";
  std::string upload_ftp_server;
  int upload_ftp_port = 21;
  std::string upload_ftp_username;
  std::string upload_ftp_password;  // plain text in memory, Base64 in the file
  std::string upload_ftp_remote_path;
  std::string upload_file_prefix;
  Decimal max_vox_extend_seconds = Decimal::integral_default(60);
  int audio_sample_rate = 11025;
  std::string log_level = "INFO";
  int keep_wav = 0;
  bool auto_threshold_enabled = false;
  Decimal auto_threshold_offset = 10.0;
  Decimal filter_alpha_fast = 0.9;
  Decimal filter_alpha_slow = 0.0033;
  int udp_audio_enabled = 0;
  int udp_audio_port = 4001;
  std::string udp_audio_bind_address = "0.0.0.0";
  Decimal udp_audio_buffer_duration = 30.0;
  int rtp_console_port = 0;
  int rtp_radio_port = 0;
  std::string rtp_multicast_group;  // empty: unset
  // The senders the network input may take audio from, as written (see core/sender_list.hpp);
  // empty: any sender.
  std::string udp_audio_allowed_senders;
  int unknown_tone_detection_enabled = 1;
  Decimal unknown_tone_tolerance = 0.02;
  Decimal unknown_atone_minlength = 0.8;
  Decimal unknown_btone_minlength = 1.5;
  Decimal unknown_longtone_minlength = 6.0;
  int create_cvn_pager_group_on_unknown_tone = 0;
  std::string tone_format = "EIA";  // the five-tone code system in use
  Decimal tone_strength_threshold = 15.0;
  Decimal five_tone_tolerance = 0.02;
  std::string instance_id;  // empty: "none" in the file
};

// The process-wide settings. Every thread reads a consistent copy; a change replaces values
// under the lock, so no reader ever sees a half-written text.
Settings current_settings();
void update_settings(const std::function<void(Settings&)>& change);
void replace_settings(const Settings& s);

// The settings file in use (from the command line).
void set_settings_file_path(const std::string& path);
std::string settings_file_path();

// Start-up reading (parse, read every key in order, tone_format, logging at log_level).
// Throws SettingsError after logging "Error loading configuration file" when the file cannot
// be parsed (no Section1, a strict-mode error, a line without separator); a value that cannot be
// used never stops the station (see SettingProblem).
struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A value of the settings file that the station does not use as written: missing where it has
// no default of its own, unreadable, of the wrong form, outside its limits. The station runs
// with a value of its own instead (the default, or for a list the good entries), and says so.
struct SettingProblem {
  std::string key;
  std::optional<std::string> written;  // as in the file; nullopt: missing
  std::string reason;                  // "is not a whole number", "must be 8000..48000", ...
  std::string used;                    // the value used, as write_config writes it
  std::string outcome;                 // "using the default 11025", "it is skipped"

  // "audio_sample_rate '8000Hz' is not a whole number; using the default 11025".
  std::string text() const;
};

// The values used for the three keys that the station cannot run without when the file lacks
// them (those of the starter settings file).
inline constexpr int REQUIRED_DEFAULT_AUDIO_THRESHOLD = 1000;
inline constexpr double REQUIRED_DEFAULT_TONE_OFFSET = 0.0;
inline constexpr const char* REQUIRED_DEFAULT_MP3_BITRATE = "32k";

// The parse and typed reads only. Every value replaced is logged as a WARNING naming the key,
// the value read and the value used, and added to `problems`. Throws SettingsError when the file
// cannot be parsed or has no Section1.
Settings read_settings_file(const std::string& path,
                            std::vector<SettingProblem>* problems = nullptr);
// All four steps, into current_settings(); the values replaced become faults of the settings
// file (hold_replaced_values).
void load_settings_at_startup();
// The file name of the settings file in use ("config.cfg"): how faults name it.
std::string settings_file_name();
// The replaced values become station faults, one per key, and each stays in the settings file
// as written (write_config leaves it) until a new value is set for it, which clears its fault.
void hold_replaced_values(const std::vector<SettingProblem>& problems);
// The keys held so.
std::vector<std::string> held_settings();

// Limits of the values the station runs with. A key outside them is refused by the settings
// page and, when read from the settings file at start-up, replaced by its default with a
// warning. Keys without limits answer nullopt.
//  - setting_limit_error: for a number; the reason, such as "must be 8000..48000".
//  - setting_choice: for a text with a fixed set of values; the canonical spelling of `value`
//    (letter case ignored), or nullopt when it is none of them (then setting_choices lists them).
std::optional<std::string> setting_limit_error(const std::string& key, double value);
// The value itself, or SettingOutOfRange ("Invalid {key}: {reason}") outside the limits.
struct SettingOutOfRange : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
double checked_setting(const std::string& key, double value);
bool has_setting_choices(const std::string& key);
std::optional<std::string> setting_choice(const std::string& key, const std::string& value);
std::string setting_choices(const std::string& key);
// For a text with a form of its own (udp_audio_allowed_senders): the reason the value is
// refused, such as "'10.0.0.300' is not an IPv4 address with an optional :port"; nullopt when
// it is good or the key has no form.
std::optional<std::string> setting_text_error(const std::string& key, const std::string& value);

// Writes the current settings into the settings file, keeping unknown keys and other
// sections, and held values as written. Serialised by one lock. Throws SettingsSaveError on any
// failure, leaving the file as it was.
void write_config();

// What a failed save throws: "could not save {file name}: {reason}".
struct SettingsSaveError : SettingsError {
  using SettingsError::SettingsError;
};

// A change of the running station's settings that must also be saved: the settings file is
// written with the change first, and only when that succeeded is the change applied to the
// running program, so the station and its file never differ. Serialised with write_config.
// Throws SettingsSaveError, leaving the program and the file as they were. `set_keys`: keys the
// change sets (as the settings page does), which are written even when a held value is set to
// the value the station used instead; any held value that the change alters is written too.
void save_settings(const std::function<void(Settings&)>& change,
                   const std::vector<std::string>& set_keys = {});
// The same for a given file and settings (used by write_config and the tests); the keys of
// `left_as_written` keep what the file holds.
void write_settings_file(const std::string& path, const Settings& s,
                         const std::set<std::string>& left_as_written = {});

}  // namespace halvora
