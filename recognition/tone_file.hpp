// The tone-set file "tones.cfg", its optional remote source "remote.cfg" (a plain or
// DES-encrypted download that replaces the local file), and the re-read that turns the file
// into the records of the live tone table.
//
// "tones.cfg" is an INI file with one section per tone set. The section name decides the kind
// of set: a name containing "long" (any letter case) is a long-tone set; otherwise a name
// beginning with "FiveTone" (this letter case) or a tone_type of "fivetone" makes a five-tone
// set; every other section is a sequential A/B set.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ini.hpp"
#include "core/program_files.hpp"
#include "core/station_faults.hpp"
#include "recognition/tone_set.hpp"

namespace halvora {

inline constexpr const char* TONE_FILE_NAME = "tones.cfg";
inline constexpr const char* TONE_DOWNLOAD_FILE_NAME = "temp";
inline constexpr long REMOTE_TONE_DOWNLOAD_TIMEOUT_MS = 5000;
inline constexpr std::chrono::milliseconds ALERT_WAIT_LIMIT{120000};

inline constexpr const char* DEFAULT_EMAIL_TEXT = "[d] Page Received at [t]";
inline constexpr const char* DEFAULT_TEXT_EMAIL_SEND = "before record";

// The kinds of set, as held in ToneSet::toneType.
inline constexpr const char* TONE_TYPE_AB = "abTone";
inline constexpr const char* TONE_TYPE_LONG = "longTone";
inline constexpr const char* TONE_TYPE_FIVETONE = "fivetone";

// A parsed tone file: its section names in file order and the document.
struct ToneFile {
  std::vector<std::string> sections;
  IniDocument config;
  std::string name = TONE_FILE_NAME;  // how log lines and faults name it
};

// The value of the key (any letter case) in the section, or `fallback` when the key is missing
// or unreadable.
std::optional<std::string> get_config_value_case_insensitive(
    const IniDocument& config, const std::string& section, const std::string& field_name,
    const std::optional<std::string>& fallback = std::nullopt);

// The kind of set ("abTone", "longTone" or "fivetone") of a section with this name and
// tone_type value.
std::string tone_type_of_section(const std::string& section, const std::string& tone_type);

// Every . ! , ; : $ % ^ & * | ( ) ? / \ < > becomes "_", every tab, CR and LF a blank; then,
// when cvn_tone_id is not empty, every " - " followed by it is removed.
std::string clean_description(const std::string& description, const std::string& cvn_tone_id);

// A value of a tone set that the station cannot use as written.
struct ToneValueProblem {
  std::string key;
  std::optional<std::string> written;  // as in the file; nullopt: the key is missing
  std::string reason;                  // "is not a number", "is missing", ...
  std::optional<std::string> used;     // what the station uses instead; nullopt: set left out

  // "atone '8OO' is not a number", "record_seconds '3O' is not a number, 15 used".
  std::string text() const;
};

// One section as the reader takes it.
struct ToneSetReading {
  std::string section;
  std::optional<ToneSet> record;  // without its pattern; nullopt: the set is not in use
  std::vector<ToneValueProblem> problems;

  // Empty without problems; else "Tone3 is not in use: atone '8OO' is not a number" or
  // "Tone3: record_seconds '3O' is not a number, 15 used".
  std::string fault_text() const;
  // The problems alone: "atone '8OO' is not a number; btone is missing".
  std::string problems_text() const;
};

// The record of one section without its pattern and without logging. Missing optional keys
// take their defaults, read values are limited. A value that is there but cannot be used is a
// problem: an optional one takes its default, and a required one (atone and btone of an A/B
// set, longtone of a long-tone set, the code of a five-tone set), or one missing, leaves the
// set out (no record).
ToneSetReading read_tone_set(const IniDocument& config, const std::string& section);
// The record of one section with its pattern `toneArray` for the block time of
// `audio_sample_rate`; logs the pattern warnings. Throws IniValueError (with the fault text)
// when the set is not in use.
ToneSet build_tone_set(const IniDocument& config, const std::string& section,
                       int audio_sample_rate);

// Whether every section of the document reads as a tone set: it holds a description, a tone
// (atone, btone, longtone, a five-tone code) or a tone_type, whatever their values, or it is a
// five-tone set by its name. A settings file or any
// other file of the program's own has sections of its own and is no tone file.
bool holds_only_tone_sets(const IniDocument& config);

// A parsed tone file from its document (sections in file order).
ToneFile tone_file_of(IniDocument config);

// The records of every set in use of a parsed tone file, in file order; a later section with
// the same description replaces the earlier record in its place. A set with a problem is a
// fault (its section the subject), logged as a WARNING naming the file; a set that is not in
// use is left out and the others stay.
struct ToneSetList {
  std::vector<ToneSet> records;
  bool duplicate_description = false;
  std::vector<StationFault> faults;
};
ToneSetList build_tone_sets(const ToneFile& file, int audio_sample_rate);

// The proxy used for plain "http" downloads of the remote tone file from now on in this
// process; an empty text removes it.
void install_http_proxy(const std::string& proxy);
std::string installed_http_proxy();

// Fetches and parses the tone file: the remote source named in "remote.cfg" when there is one
// (it then replaces "tones.cfg"), otherwise, or when fetching it fails, the local "tones.cfg".
// The three files live in `folder` (empty: the working directory). Nothing when the tone file
// cannot be had; every failure is logged here.
std::optional<ToneFile> readtonefile(const std::filesystem::path& folder = {});

// The parse of the last successful re-read, compared with the next one. Sections and keys
// count without their order; values as written in the file.
class PreviousToneConfig {
 public:
  using Content = std::map<std::string, std::map<std::string, std::string>>;

  static Content content_of(const IniDocument& config);
  bool equals(const Content& content) const;
  // The parse, with the faults of its sets (which stand as long as it is the one in use).
  void store(Content content, std::vector<StationFault> faults = {});
  std::vector<StationFault> faults() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  Content content_;  // empty until the first successful re-read
  std::vector<StationFault> faults_;
};

// The one that goes with the process-wide tone table.
PreviousToneConfig& toneconfig_prev();

// Whether any alert is active now. The re-read waits for a moment without active alerts
// before it changes the table.
using AlertsActive = std::function<bool()>;
inline bool no_alerts_active() { return false; }

struct ReadTonesOptions {
  // Where "tones.cfg", "remote.cfg" and "temp" live; empty: the working directory.
  std::filesystem::path folder;
  // The memory of the last parse; null: toneconfig_prev().
  PreviousToneConfig* previous = nullptr;
  // How long a changed file waits for active alerts to end before it is left for later.
  std::chrono::milliseconds alert_wait_limit = ALERT_WAIT_LIMIT;
  // Where the file's faults go (its sets not in use, a file that cannot be read); null:
  // station_faults().
  StationFaults* faults = nullptr;
};

enum class ReadTonesOutcome {
  unchanged,  // the file is as at the last successful re-read; the table was not touched
  updated,    // the table was rebuilt from the file
  postponed,  // alerts stayed active too long; the next re-read sees the change again
  failed,     // logged as "Error in update_tone_config"; the table stays as it was
};

// Re-reads the tone file and, when it changed, rebuilds `table` at once. Each record keeps the
// Active value of the record of the same description. Never throws.
ReadTonesOutcome readtones(ToneTable& table = tone_config_dict(),
                           const AlertsActive& alerts_active = no_alerts_active,
                           const ReadTonesOptions& options = {});

}  // namespace halvora
