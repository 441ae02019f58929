// Reading and writing the settings file.
#include <cctype>
#include <climits>
#include <cmath>
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/text_case.hpp"
#include "core/ini.hpp"
#include "core/logging.hpp"
#include "core/number_text.hpp"
#include "core/sender_list.hpp"
#include "core/text_excerpt.hpp"
#include "core/settings.hpp"
#include "core/station_faults.hpp"

namespace halvora {

namespace {

// Writes of the settings file one at a time, and the values the station replaced at start-up:
// each stays in the file as written until a new value is set for it (key: the text of the value
// used instead).
struct WriteState {
  // Held by save_settings across the whole sequence of copying, writing the file and applying the
  // change, so that two saves cannot interleave. It also guards `held`. The mutex is not
  // recursive: code running under it must not call save_settings, write_config or held_settings.
  std::mutex mutex;
  // hold_replaced_values fills this from the problems of a load, and save_settings removes a key
  // once a new value for it has reached the file. After audio_sample_rate = '8000Hz' the entry is
  // "audio_sample_rate" with "11025".
  std::map<std::string, std::string> held;
};
WriteState& write_state() {
  // A function-local static is built on first use, and that initialisation is thread-safe, so the
  // state is ready whichever caller comes first.
  static WriteState state;
  return state;
}

// The UTF-8 text of a value that is Base64 in the strict sense: blanks and line breaks aside,
// only the alphabet, whole groups of four, "=" only as the final fill. Empty for an empty value.
std::optional<std::string> strict_base64_text(const std::string& value) {
  // The checks below count characters, so blanks are removed first; a value wrapped over several
  // lines is still accepted.
  std::string compact;
  for (char c : value)
    if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
  if (compact.size() % 4 != 0) return std::nullopt;
  // The number of "=" at the end. For "aGk=" the last other character is at index 2, so the fill
  // is 4 - 2 - 1 = 1. A value made up entirely of "=" has no such character and counts as all
  // fill, which the next test refuses.
  const auto data_end = compact.find_last_not_of('=');
  const std::size_t fill = data_end == std::string::npos ? compact.size() : compact.size() - data_end - 1;
  // A last group carries at least one byte, which takes two characters, so more than two "="
  // cannot be valid.
  if (fill > 2) return std::nullopt;
  // Looks at the data characters in front of the fill. An "=" in the middle is not in the alphabet
  // and is refused here.
  for (std::size_t i = 0; i + fill < compact.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(compact[i]);
    if (!std::isalnum(c) && c != '+' && c != '/') return std::nullopt;
  }
  // Encoding the bytes again must give the same text. "aGl=" has leftover bits set in its last
  // character: its bytes are those of "hi", which encode as "aGk=", so it does not count as
  // Base64. The UTF-8 test catches plain words that fit the alphabet: "test" would decode to the
  // bytes B5 EB 2D, which are not UTF-8.
  const auto bytes = base64_decode(compact);
  if (!bytes || !is_valid_utf8(*bytes) || base64_encode(*bytes) != compact) return std::nullopt;
  return bytes;
}

// ---- limits ---------------------------------------------------------------------------------

struct IntLimit {
  // The name in the settings file; it must match the key used in read_settings and
  // settings_file_values, since the limits are looked up by it.
  const char* key;
  // A pointer to member, so that one loop in apply_limits can check and replace the field in any
  // Settings object.
  int Settings::*field;
  // Both ends are allowed values.
  long long low, high;
};
struct DecimalLimit {
  const char* key;
  Decimal Settings::*field;
  // The high end is always allowed; whether the low end is depends on low_open.
  double low, high;
  bool low_open;  // the low end itself is not allowed
};
struct ChoiceLimit {
  const char* key;
  std::string Settings::*field;
  // The canonical spellings, in the order in which messages list them. Matching ignores letter
  // case.
  std::vector<const char*> choices;
  bool keep_spelling;  // any letter case is taken as written (the logger reads any)
};

// The highest number a 16-bit port field can hold.
constexpr long long MAX_PORT = 65535;

// The table is built once and lives until the program ends, so find_limit may hand out pointers
// into it. A new entry is picked up by both apply_limits and setting_limit_error.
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

// An open low end is used where zero itself has to be refused, as for the tolerances and the
// filter factors; closed entries such as max_vox_extend_seconds accept 0.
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

// These are the text settings with a fixed set of values. "LEFT" for audio_channel is stored as
// "left", while "debug" for log_level stays "debug".
const std::vector<ChoiceLimit>& choice_limits() {
  static const std::vector<ChoiceLimit> limits = {
      {"audio_channel", &Settings::audio_channel, {"mono", "left", "right"}, false},
      {"email_send_sequential", &Settings::email_send_sequential, {"none", "Verizon", "all"},
       false},
      {"log_level", &Settings::log_level, {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}, true},
  };
  return limits;
}

// Searches one of the limit tables; null means the key has no limit of that kind. The pointer
// refers into the vector passed in, so that vector must outlive it, as the static tables do.
template <typename Limit>
const Limit* find_limit(const std::vector<Limit>& limits, const std::string& key) {
  for (const auto& limit : limits)
    if (key == limit.key) return &limit;
  return nullptr;
}


// What the station writes for a decimal setting (see Decimal).
std::string decimal_text(const Decimal& d) {
  // Keeps a whole-number default in its whole-number form. The same function formats both the held
  // text and the value to be saved, which lets save_settings compare the two as strings.
  if (d.integral_form) return std::to_string(static_cast<long long>(d.value));
  return format_decimal(d.value);
}

// How much of a value as written a warning and a fault show.
constexpr std::size_t SHOWN_VALUE_BYTES = 60;

// Collects the values the reader replaced, each with a WARNING naming the key, the value read
// and the value used: "Setting audio_sample_rate = '8000Hz' in the settings file is not a whole
// number; using the default 11025".
class Replacements {
 public:
  // `out` may be null: the warnings are then still logged, but no problems are collected.
  explicit Replacements(std::vector<SettingProblem>* out) : out_(out) {}

  // `used`: the value used as write_config writes it; `shown`: as the warning shows it (empty:
  // the same).
  void replaced(const char* key, const std::optional<std::string>& written,
                const std::string& reason, const std::string& used, std::string shown = "") {
    // The two differ where the used value is an empty text: the warning then shows '' so that the
    // sentence does not end in nothing.
    if (shown.empty()) shown = used;
    // Without a written value the reason itself says what is wrong, as in "Setting mp3_bitrate is
    // missing in the settings file".
    if (written) {
      HLV_WARNING("Setting {} = '{}' in the settings file {}; using the default {}", key,
                  text_excerpt(*written, SHOWN_VALUE_BYTES), reason, shown);
    } else {
      HLV_WARNING("Setting {} {} in the settings file; using the default {}", key, reason, shown);
    }
    // The problem carries `used`, not `shown`, because save_settings later compares it with the
    // text it would write.
    add({key, written, reason, used, "using the default " + shown});
  }
  // Also called directly for tone_format and for bad sender entries, which log warnings in their
  // own words.
  void add(SettingProblem problem) {
    if (out_) out_->push_back(std::move(problem));
  }

 private:
  std::vector<SettingProblem>* out_;
};

// Start-up: a value outside its limits takes the default, with a warning naming the key.
void apply_limits(Settings& s, Replacements& replacements) {
  // An untouched Settings object supplies the replacement values, so the defaults are not repeated
  // in the limit tables.
  const Settings defaults;
  for (const auto& limit : int_limits()) {
    // The limit is looked up again by key, so start-up and other callers of setting_limit_error
    // judge a value by the same rule and give the same reason. An email_port of 70000 gives "must
    // be 1..65535".
    if (const auto reason = setting_limit_error(limit.key, s.*limit.field)) {
      replacements.replaced(limit.key, std::to_string(s.*limit.field), *reason,
                            std::to_string(defaults.*limit.field));
      // Assigned after the report, which still needs the value that was read.
      s.*limit.field = defaults.*limit.field;
    }
  }
  for (const auto& limit : decimal_limits()) {
    if (const auto reason = setting_limit_error(limit.key, s.*limit.field)) {
      // The value is shown as parsed and formatted again, so its spelling may differ from the one
      // in the file.
      replacements.replaced(limit.key, format_decimal(s.*limit.field), *reason,
                            decimal_text(defaults.*limit.field));
      s.*limit.field = defaults.*limit.field;
    }
  }
  for (const auto& limit : choice_limits()) {
    // A match is also assigned back, which is how "verizon" becomes "Verizon"; that silent change
    // of letter case is not reported as a replacement.
    if (const auto canonical = setting_choice(limit.key, s.*limit.field)) {
      s.*limit.field = *canonical;
    } else {
      replacements.replaced(limit.key, s.*limit.field,
                            "must be one of " + setting_choices(limit.key), defaults.*limit.field);
      s.*limit.field = defaults.*limit.field;
    }
  }
  // A list: a bad entry is skipped and the good ones stay in force (the text is kept as written,
  // so the warning comes again at every start until the entry is mended).
  const SenderList senders = parse_sender_list(s.udp_audio_allowed_senders);
  // Each bad entry is a problem of its own under the same key. `used` is the whole text of the
  // setting, unchanged, so a save that does not touch the setting finds the same text and leaves
  // it as written.
  for (const auto& bad : senders.bad_entries) {
    HLV_WARNING("Setting udp_audio_allowed_senders: '{}' in the settings file is not {}; it is "
                "skipped",
                bad, SENDER_ENTRY_FORM);
    replacements.add({"udp_audio_allowed_senders", bad, std::string("is not ") + SENDER_ENTRY_FORM,
                      s.udp_audio_allowed_senders, "it is skipped"});
  }
  if (!senders.bad_entries.empty() && senders.senders.empty())
    HLV_WARNING("Setting udp_audio_allowed_senders names no valid sender; the network input "
                "takes audio from any sender");
}

// Typed reads of `Section1`. A missing value gives the default without a word, and so does an
// empty one of a number; a value that is there but does not read as its type gives the default
// as a replacement (a WARNING, and a problem for the caller).
class SectionReader {
 public:
  // Both objects are kept by reference and must outlive the reader; read_settings keeps them for
  // its whole run.
  SectionReader(const IniDocument& doc, Replacements& replacements)
      : doc_(doc), replacements_(replacements) {}

  // Text is returned untrimmed, and a value that is there but empty stays empty; the fallback is
  // for a missing or unreadable one.
  std::string text(const char* key, const std::string& fallback) const {
    return value(key, fallback, fallback.empty() ? "''" : fallback).value_or(fallback);
  }

  // An unreadable value has already been reported by value(), which then returns nullopt, so the
  // fallback is returned here without a second warning.
  int integer(const char* key, int fallback) const {
    const auto v = value(key, std::to_string(fallback));
    if (!v || trimmed(*v).empty()) return fallback;
    const auto parsed = parse_integer(trimmed(*v));
    if (!parsed) return replaced(key, "is not a whole number", std::to_string(fallback), fallback);
    // The parsed number can be wider than an int: 3000000000 is a whole number but exceeds
    // INT_MAX, so it is replaced before the cast could change it.
    if (*parsed < INT_MIN || *parsed > INT_MAX)
      return replaced(key, "is out of range", std::to_string(fallback), fallback);
    return static_cast<int>(*parsed);
  }

  // A device index: "None" (no device in use, as the writer puts it) reads as the default.
  int index(const char* key, int fallback) const {
    // Checked before integer(), which would report "None" as not a whole number although
    // index_text writes it for an unset device.
    const auto v = doc_.raw(SETTINGS_SECTION, key);
    if (v && trimmed(*v) == "None") return fallback;
    return integer(key, fallback);
  }

  // `used`: the fallback as shown (empty: as write_config writes it).
  Decimal decimal(const char* key, const Decimal& fallback, std::string used = "") const {
    // The text has to be settled before value() runs, because an unreadable value is reported from
    // there with it.
    if (used.empty()) used = decimal_text(fallback);
    const auto v = value(key, used);
    if (!v || trimmed(*v).empty()) return fallback;
    const auto parsed = parse_decimal(trimmed(*v));
    // NaN is refused here. The limits of the individual setting are not known at this point;
    // apply_limits checks them later, and audio_threshold has its own range check in
    // read_settings.
    if (!parsed || std::isnan(*parsed)) return replaced(key, "is not a number", used, fallback);
    return Decimal(*parsed);
  }

  // Accepts the words in any letter case. "True" and "False", as used in the reports, are also
  // what settings_file_values writes.
  bool truth(const char* key, bool fallback) const {
    const auto v = value(key, fallback ? "True" : "False");
    if (!v || trimmed(*v).empty()) return fallback;
    const std::string word = ascii_lower(trimmed(*v));
    if (word == "1" || word == "yes" || word == "true" || word == "on") return true;
    if (word == "0" || word == "no" || word == "false" || word == "off") return false;
    return replaced(key, "is not a truth value (1, yes, true, on, 0, no, false, off)",
                    fallback ? "True" : "False", fallback);
  }

  // Base64 of the UTF-8 bytes. A value written by hand as the plain password (it is not
  // strict Base64 of UTF-8 text) is taken as written, with a warning that names the key only.
  std::string password(const char* key) const {
    // A missing password reads as an empty text, which strict_base64_text accepts as empty, so no
    // warning is given for it.
    const std::string stored = text(key, "");
    if (const auto bytes = strict_base64_text(stored)) return *bytes;
    HLV_WARNING("{} in the settings file is not Base64; taking it as the plain password (it is "
                "stored as Base64 at the next save)",
                key);
    // The text is taken untrimmed, as it may be the password itself; settings_file_values encodes
    // it when the settings are next written.
    return stored;
  }

  // Keys the station cannot run without: a missing one takes the default as well, as a
  // replacement.
  std::string required_text(const char* key, const std::string& fallback) const {
    // The raw value is asked first, because text() would return the default for a missing key
    // without reporting it.
    if (!doc_.raw(SETTINGS_SECTION, key)) return missing(key, fallback, fallback);
    const std::string v = text(key, fallback);
    // A value of blanks alone counts as empty and takes the default; any other value is returned
    // with its blanks.
    return trimmed(v).empty() ? missing(key, fallback, fallback) : v;
  }
  double required_decimal(const char* key, double fallback,
                          const std::string& fallback_text) const {
    // The raw text is enough to tell missing from blank. A value that cannot be expanded or parsed
    // is reported by decimal(), so one value does not give two reports.
    const auto v = doc_.raw(SETTINGS_SECTION, key);
    if (!v || trimmed(*v).empty()) return missing(key, fallback_text, fallback);
    // Passing fallback_text on keeps the reported default in the form the writer uses. For
    // audio_threshold that is the whole number from std::to_string.
    return decimal(key, fallback, fallback_text);
  }

 private:
  // The expanded value; nullopt when missing, or when unreadable (a replacement by `used`).
  std::optional<std::string> value(const char* key, const std::string& used,
                                   const std::string& shown = "") const {
    // A missing key is sorted out first, so that an IniError from get() below stands for a value
    // that is there but cannot be expanded, such as one with a single % sign.
    if (!doc_.raw(SETTINGS_SECTION, key)) return std::nullopt;
    try {
      return doc_.get(SETTINGS_SECTION, key);
    } catch (const IniError&) {
      // The raw text is reported, since there is no expanded one.
      replacements_.replaced(key, doc_.raw(SETTINGS_SECTION, key),
                             "cannot be read (write a % sign as %%)", used, shown);
      return std::nullopt;
    }
  }

  // Returns the fallback so that a caller can report and return in one statement; T follows the
  // fallback, which is an int, a bool or a Decimal.
  template <typename T>
  T replaced(const char* key, const std::string& reason, const std::string& used,
             T fallback) const {
    replacements_.replaced(key, doc_.raw(SETTINGS_SECTION, key), reason, used);
    return fallback;
  }

  // Passes no written value, so the message uses the reason alone; the raw value decides between
  // "is empty" and "is missing".
  template <typename T>
  T missing(const char* key, const std::string& used, T fallback) const {
    const auto written = doc_.raw(SETTINGS_SECTION, key);
    replacements_.replaced(key, std::nullopt, written ? "is empty" : "is missing", used);
    return fallback;
  }

  const IniDocument& doc_;
  Replacements& replacements_;
};

// The default for email_security when the file does not name one: 465 gives "SSL", 25 gives
// "none", and any other port, such as 587, gives "STARTTLS".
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
    // Callers handle SettingsError, so the error of the INI layer is turned into one here.
    throw SettingsError(e.what());
  }
  if (!doc.has_section(SETTINGS_SECTION))
    throw SettingsError(std::string("No section: '") + SETTINGS_SECTION + "' in '" + path + "'");
  return doc;
}

// Works in two passes: each key is read and converted, with a default for what does not parse, and
// then apply_limits checks the converted values. `problems` may be null when the caller does not
// need the list.
Settings read_settings(const IniDocument& doc, std::vector<SettingProblem>* problems) {
  Replacements replacements(problems);
  const SectionReader r(doc, replacements);
  // Most reads below pass the field itself as the fallback: on the right-hand side it still holds
  // its built-in default.
  Settings s;  // the built-in defaults

  s.cvn_api_key = r.text("cvn_api_key", s.cvn_api_key);
  s.email_user = r.text("email_user", s.email_user);
  // Falls back to the user name just read, not to a built-in default, so email_user must be read
  // first.
  s.email_from = r.text("email_from", s.email_user);
  s.email_pwd = r.password("email_pwd");
  s.email_server = r.text("email_server", s.email_server);
  s.email_port = r.integer("email_port", s.email_port);
  // Depends on email_port, which therefore has to be read before it.
  s.email_security = r.text("email_security", security_for_port(s.email_port));
  s.upload_ftp_server = r.text("upload_ftp_server", s.upload_ftp_server);
  s.upload_ftp_port = r.integer("upload_ftp_port", s.upload_ftp_port);
  s.upload_ftp_username = r.text("upload_ftp_username", s.upload_ftp_username);
  s.upload_ftp_password = r.password("upload_ftp_password");
  s.upload_ftp_remote_path = r.text("upload_ftp_remote_path", s.upload_ftp_remote_path);
  s.upload_file_prefix = r.text("upload_file_prefix", s.upload_file_prefix);
  // A missing or empty tone_offset takes REQUIRED_DEFAULT_TONE_OFFSET; one that parses but is
  // outside its limits later takes the default of Settings in apply_limits.
  s.tone_offset = r.required_decimal("tone_offset", REQUIRED_DEFAULT_TONE_OFFSET,
                                     format_decimal(REQUIRED_DEFAULT_TONE_OFFSET));
  s.mp3_bitrate = r.required_text("mp3_bitrate", REQUIRED_DEFAULT_MP3_BITRATE);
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
  // In memory "no instance" is an empty text, in the file the word "none"; settings_file_values
  // turns it back.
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
  s.udp_audio_allowed_senders = r.text("udp_audio_allowed_senders", s.udp_audio_allowed_senders);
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
    // Read straight from the document, because the name must also be a known code system and each
    // outcome has its own log line. get() throws for a missing key as well as for an unreadable
    // one.
    const std::string tone_format = doc.get(SETTINGS_SECTION, "tone_format");
    HLV_INFO("Loading tone_format from config: '{}'", tone_format);
    if (is_five_tone_code_system(tone_format)) {
      s.tone_format = tone_format;
      HLV_INFO("Loaded five-tone format: {}", tone_format);
    } else {
      HLV_WARNING("Invalid tone_format in config: '{}' - using default EIA", tone_format);
      replacements.add({"tone_format", tone_format, "is not a five-tone code system", "EIA",
                        "using the default EIA"});
    }
  } catch (const IniError& e) {
    // Missing is the default; there but unreadable is a replacement.
    const auto written = doc.raw(SETTINGS_SECTION, "tone_format");
    // Only a value that is really in the file becomes a problem and is held; a missing key is
    // merely logged.
    if (written) {
      HLV_WARNING("No tone_format in config, using default EIA: {}", e.what());
      replacements.add({"tone_format", written, "cannot be read (write a % sign as %%)", "EIA",
                        "using the default EIA"});
    } else {
      HLV_INFO("No tone_format in config, using default EIA: {}", e.what());
    }
  }

  s.tone_strength_threshold = r.decimal("tone_strength_threshold", s.tone_strength_threshold);
  s.five_tone_tolerance = r.decimal("five_tone_tolerance", s.five_tone_tolerance);
  // After loading, the index holds a number even when the file says "None": the built-in index, or
  // 0 when there is none.
  s.input_device_index = r.index("input_device_index", s.input_device_index.value_or(0));
  s.output_device_index = r.index("output_device_index", s.output_device_index.value_or(0));
  s.input_device_name = r.text("input_device_name", s.input_device_name);
  s.output_device_name = r.text("output_device_name", s.output_device_name);

  // Held as an integer: the nearest one, halves to even. Raised to 1 later in start-up.
  double threshold = std::nearbyint(r.required_decimal(
      "audio_threshold", REQUIRED_DEFAULT_AUDIO_THRESHOLD,
      std::to_string(REQUIRED_DEFAULT_AUDIO_THRESHOLD)));
  // Written as a negated test so that NaN fails it too. It must come before the cast below, as
  // converting a double outside the range of int is undefined behaviour.
  if (!(threshold >= INT_MIN && threshold <= INT_MAX)) {
    replacements.replaced("audio_threshold", doc.raw(SETTINGS_SECTION, "audio_threshold"),
                          "is out of range", std::to_string(REQUIRED_DEFAULT_AUDIO_THRESHOLD));
    threshold = REQUIRED_DEFAULT_AUDIO_THRESHOLD;
  }
  s.audio_threshold = static_cast<int>(threshold);

  s.audio_sample_rate = r.integer("audio_sample_rate", s.audio_sample_rate);
  s.auto_threshold_enabled = r.truth("auto_threshold_enabled", s.auto_threshold_enabled);
  s.auto_threshold_offset = r.decimal("auto_threshold_offset", s.auto_threshold_offset);
  s.filter_alpha_fast = r.decimal("filter_alpha_fast", s.filter_alpha_fast);
  s.filter_alpha_slow = r.decimal("filter_alpha_slow", s.filter_alpha_slow);
  s.log_level = r.text("log_level", s.log_level);
  // Comes last, when all fields with limits have been read; it also brings the choices to their
  // canonical spelling.
  apply_limits(s, replacements);
  return s;
}

// The counterpart of SectionReader::index, which takes "None" as no number given.
std::string index_text(const std::optional<int>& index) {
  return index ? std::to_string(*index) : "None";
}

// Every key of `Section1` in the order in which it is set, as written.
std::vector<std::pair<const char*, std::string>> settings_file_values(const Settings& s) {
  using std::to_string;
  // The texts must be formed exactly like the `used` texts of the replacements, since
  // save_settings compares them to see whether a replaced value has been set since. A different
  // number format here would make an untouched setting look changed, and the text in the file
  // would be overwritten.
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
      {"udp_audio_allowed_senders", s.udp_audio_allowed_senders},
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

// Takes a double so that whole-number and decimal settings share one check; an int converts
// exactly. The result is the reason as a phrase to follow the key, or nullopt when the value is
// allowed or the key has no numeric limit.
std::optional<std::string> setting_limit_error(const std::string& key, double value) {
  const auto range = [](auto low, auto high) {
    return format_decimal(static_cast<double>(low)) + ".." +
           format_decimal(static_cast<double>(high));
  };
  if (const auto* limit = find_limit(int_limits(), key)) {
    // Negated so that NaN, which fails every comparison, is reported as out of range.
    if (!(value >= static_cast<double>(limit->low) && value <= static_cast<double>(limit->high)))
      return "must be " + std::to_string(limit->low) + ".." + std::to_string(limit->high);
    return std::nullopt;
  }
  if (const auto* limit = find_limit(decimal_limits(), key)) {
    // For filter_alpha_fast, with limits 0 and 1 and an open low end, 0 is refused while 0.01 and
    // 1 pass.
    const bool low_ok = limit->low_open ? value > limit->low : value >= limit->low;
    if (!(low_ok && value <= limit->high))
      return limit->low_open ? "must be above " + format_decimal(limit->low) + " and at most " +
                                   format_decimal(limit->high)
                             : "must be " + range(limit->low, limit->high);
  }
  return std::nullopt;
}

// For callers that must refuse a bad value instead of replacing it: it returns the value unchanged
// or throws SettingOutOfRange with the key and the reason.
double checked_setting(const std::string& key, double value) {
  if (const auto reason = setting_limit_error(key, value))
    throw SettingOutOfRange("Invalid " + key + ": " + *reason);
  return value;
}

// Lets a caller tell a key without choices from one with them, which setting_choice does not show:
// it accepts any value for the former.
bool has_setting_choices(const std::string& key) {
  return find_limit(choice_limits(), key) != nullptr;
}

// Returns the spelling to store, or nullopt when the value is not among the choices.
std::optional<std::string> setting_choice(const std::string& key, const std::string& value) {
  const auto* limit = find_limit(choice_limits(), key);
  // A key without a fixed set accepts every value as it is.
  if (limit == nullptr) return value;
  for (const char* choice : limit->choices)
    if (ascii_lower(choice) == ascii_lower(value)) return limit->keep_spelling ? value : choice;
  return std::nullopt;
}

// Joins the choices for a message, as in "mono, left, right"; the result is empty for a key
// without choices.
std::string setting_choices(const std::string& key) {
  std::string text;
  if (const auto* limit = find_limit(choice_limits(), key))
    for (const char* choice : limit->choices) text += (text.empty() ? "" : ", ") + std::string(choice);
  return text;
}

// Checks text settings that have a syntax of their own; any other key passes. The first bad entry
// alone is named, although a load reports each of them.
std::optional<std::string> setting_text_error(const std::string& key, const std::string& value) {
  if (key != "udp_audio_allowed_senders") return std::nullopt;
  const SenderList senders = parse_sender_list(value);
  if (senders.bad_entries.empty()) return std::nullopt;
  return "'" + senders.bad_entries.front() + "' is not " + SENDER_ENTRY_FORM;
}

// Gives, for example, "audio_sample_rate '8000Hz' is not a whole number; using the default 11025".
// A missing value has no quoted part.
std::string SettingProblem::text() const {
  std::string text = key;
  if (written) text += " '" + text_excerpt(*written, SHOWN_VALUE_BYTES) + "'";
  return text + " " + reason + "; " + outcome;
}

// Reads without putting anything in force; the caller decides what to do with the result and the
// problems. Any standard exception leaves as a SettingsError, so callers have one type to catch.
Settings read_settings_file(const std::string& path, std::vector<SettingProblem>* problems) {
  try {
    return read_settings(load_settings_document(path), problems);
  } catch (const SettingsError&) {
    throw;
  } catch (const std::exception& e) {
    throw SettingsError(e.what());
  }
}

// Also the source name under which station faults are filed; hold_replaced_values and
// save_settings must use the same one, or a mended setting could not clear its fault.
std::string settings_file_name() {
  return std::filesystem::path(settings_file_path()).filename().string();
}

void load_settings_at_startup() {
  Settings s;
  std::vector<SettingProblem> problems;
  try {
    // If this throws, nothing has been put in force and the held values are unchanged; the error
    // is logged and passed on.
    s = read_settings_file(settings_file_path(), &problems);
  } catch (const SettingsError&) {
    HLV_EXCEPTION("Error loading configuration file");
    throw;
  }
  replace_settings(s);
  // Needed before the first save: without the held entries, save_settings would overwrite the
  // replaced values in the file with their defaults.
  hold_replaced_values(problems);

  // The level comes from the settings, so warnings from reading the file are issued before it is
  // set here.
  setup_logging(s.log_level);
  if (s.log_level != "INFO") {
    setup_logging(s.log_level);
    HLV_INFO("Logging reconfigured to level: {}", s.log_level);
  } else {
    HLV_INFO("Logging initialized at level: {}", s.log_level);
  }
  HLV_INFO("Halvora Version: {}", VERSION);
}

void hold_replaced_values(const std::vector<SettingProblem>& problems) {
  std::vector<StationFault> faults;
  {
    // The lock covers the held values and ends before the fault list is updated, so the two are
    // not locked together here.
    std::lock_guard<std::mutex> lock(write_state().mutex);
    auto& held = write_state().held;
    // The problems describe one complete load, so entries from an earlier one are dropped.
    held.clear();
    for (const SettingProblem& p : problems) {
      held[p.key] = p.used;
      // A key can have several problems, as with two bad sender entries. They become one fault
      // with the texts joined by "; ", because faults are cleared by key.
      auto same = std::find_if(faults.begin(), faults.end(),
                               [&](const StationFault& f) { return f.subject == p.key; });
      if (same == faults.end()) {
        faults.push_back({"", p.key, p.text()});
      } else {
        same->text += "; " + p.text();
      }
    }
  }
  station_faults().replace_source(settings_file_name(), std::move(faults));
}

// Returns a copy of the keys, in alphabetical order since the map is sorted; the caller needs no
// lock to use it.
std::vector<std::string> held_settings() {
  std::lock_guard<std::mutex> lock(write_state().mutex);
  std::vector<std::string> keys;
  for (const auto& [key, used] : write_state().held) keys.push_back(key);
  return keys;
}

void write_settings_file(const std::string& path, const Settings& s,
                         const std::set<std::string>& left_as_written) {
  // The file is read again at each save and the values are set in that document, so a key in
  // left_as_written keeps the text it has in the file now. The function takes no lock itself;
  // save_settings calls it with the write mutex held.
  IniDocument doc = load_settings_document(path);
  try {
    // Values are stored literally: a "%" of a setting is written as "%%".
    for (const auto& [key, value] : settings_file_values(s))
      if (!left_as_written.count(key)) doc.set(SETTINGS_SECTION, key, ini_literal(value));
  } catch (const IniError& e) {
    throw SettingsError(e.what());
  }

  HLV_INFO("Saving tone_format to config: '{}'", s.tone_format);
  HLV_INFO("Saving tone_strength_threshold to config: '{}'",
           format_decimal(s.tone_strength_threshold));
  HLV_INFO("Saving five_tone_tolerance to config: '{}'", format_decimal(s.five_tone_tolerance));

  try {
    // Nothing reaches the file before this point, so a failure in the loop above leaves it as it
    // was.
    doc.save(path);
  } catch (const IniError& e) {
    throw SettingsError(e.what());
  }
}

// `change` is run on a copy for the file and then handed to update_settings, so it must give the
// same result when run again. It may be empty. `set_keys` names the settings the user set on
// purpose, which matters when the new value equals the default already in use.
void save_settings(const std::function<void(Settings&)>& change,
                   const std::vector<std::string>& set_keys) {
  std::vector<std::string> mended;
  {
    std::lock_guard<std::mutex> lock(write_state().mutex);
    auto& held = write_state().held;
    // Works on a copy: if the file cannot be written, the running settings have not been touched.
    Settings changed = current_settings();
    if (change) change(changed);
    // A replaced value stays in the file as written while the station runs with the value it
    // used instead; a value set since (here or elsewhere) is written and mends it.
    std::set<std::string> left_as_written;
    for (const auto& [key, value] : settings_file_values(changed)) {
      const auto h = held.find(key);
      if (h == held.end()) continue;
      const bool set_now = std::find(set_keys.begin(), set_keys.end(), key) != set_keys.end();
      // Take audio_sample_rate held with "11025". If it is still "11025" and not in set_keys,
      // '8000Hz' stays in the file. If it is now "22050", or is in set_keys with 11025, it is
      // written and counts as mended.
      if (!set_now && value == h->second) {
        left_as_written.insert(key);
      } else {
        mended.push_back(key);
      }
    }
    const std::string path = settings_file_path();
    try {
      // The file is written before anything in memory changes; on failure the held entries stay
      // and the change is not applied.
      write_settings_file(path, changed, left_as_written);
    } catch (const std::exception& e) {
      throw SettingsSaveError("could not save " + std::filesystem::path(path).filename().string() +
                              ": " + e.what());
    }
    // Done only after the write succeeded, since from here on a later save writes these keys
    // normally.
    for (const std::string& key : mended) held.erase(key);
    // Applied as a change, not as the copy: values other threads set meanwhile stay.
    if (change) update_settings(change);
  }
  // Runs after the write mutex is released, as in hold_replaced_values.
  const std::string file = settings_file_name();
  for (const std::string& key : mended) {
    // The message appears only when clear() reports true for the key.
    if (station_faults().clear(file, key)) HLV_INFO("Setting {} in {} is set again", key, file);
  }
}

// Saves the settings in force without a change. Held values stay as written unless the running
// value has come to differ from the replacement, in which case they are mended here as well.
void write_config() { save_settings(nullptr); }

}  // namespace halvora
