/*
 * Turns a tone-set INI file, local or downloaded, into the records of a live tone table. readtones
 * drives the work: read_tone_file supplies a parsed ToneFile, content_of flattens it for
 * comparison with the last stored parse, and only a difference leads on to build_tone_sets and the
 * replacement of the table. Each section passes through read_tone_set, where SectionValues
 * converts and limits the values and collects problems, and then build_tone_array, which lays the
 * tones out as one slot per audio block. One mutex serialises the work on the files, another
 * guards the installed proxy, and PreviousToneConfig locks its own content and faults. The new
 * parse is stored only after the table has been replaced, so a postponed or failed re-read meets
 * the same change again.
 */
#include "recognition/tone_file.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/block_size.hpp"
#include "core/clock.hpp"
#include "core/curl_global.hpp"
#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/number_text.hpp"
#include "core/safe_file.hpp"
#include "core/settings.hpp"
#include "core/text_case.hpp"
#include "core/text_excerpt.hpp"
#include "recognition/des_cipher.hpp"
#include "recognition/tone_pattern.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

// The value that fills a gap slot and replaces a tone of 0 Hz: it accepts every block.
constexpr double WILDCARD_SLOT = 0.001;
// Length of the (unused) pattern of a five-tone record, in seconds.
constexpr double FIVETONE_PATTERN_SECONDS = 8;
constexpr std::chrono::milliseconds ALERT_POLL_INTERVAL{5};


std::string trim(const std::string& text) {
  constexpr const char* blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  // A non-blank character is known to exist here, so find_last_not_of cannot return npos. For "
  // ab " the first is at 2 and the last at 3, which gives a length of 2.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string read_bytes(const fs::path& path) {
  // Binary mode asks for the bytes untranslated, because an encrypted download is read through
  // here as well as text.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open " + path.string() + " for reading");
  // The extra parentheses round the first argument keep this line from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Cannot read " + path.string());
  return bytes;
}

// The lines of a text file read as UTF-8 text; "\n", "\r\n" and "\r" end lines.
std::vector<std::string> read_text_lines(const fs::path& path) {
  const std::string text = read_bytes(path);
  // This check also decides the source: for a download the exception leaves fetch_remote_tone_file
  // and the local file is read instead, while for the local file it makes the whole read fail.
  if (!is_valid_utf8(text)) {
    throw std::runtime_error(path.string() + " is not UTF-8 text");
  }
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(line);
      line.clear();
      // Skipping the "\n" of a "\r\n" pair makes "a\r\nb" two lines; without it an empty line
      // would appear between them.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  // Keeps a last line that has no line end. A text that does end in one gains no extra empty line.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Section header lines (trimmed) that occur more than once, each once, in order of first
// appearance.
std::vector<std::string> duplicate_section_headers(const std::vector<std::string>& lines) {
  std::vector<std::string> headers;
  std::vector<std::string> duplicates;
  for (const std::string& line : lines) {
    // The bracket has to be the very first character, so an indented header is not counted.
    if (line.empty() || line.front() != '[') continue;
    // Trailing blanks are dropped before comparing, so "[A]" and "[A] " count as the same header.
    const std::string header = trim(line);
    // The first sighting goes to headers, the second to duplicates, and a third finds the header
    // in both lists and adds nothing.
    if (std::find(headers.begin(), headers.end(), header) == headers.end()) {
      headers.push_back(header);
    } else if (std::find(duplicates.begin(), duplicates.end(), header) == duplicates.end()) {
      duplicates.push_back(header);
    }
  }
  return duplicates;
}

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct, whereas localtime would return a static buffer shared
  // between threads.
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, "%H:%M:%S on %m/%d/%y", &local);
  return text;
}

struct ToneFilePaths {
  fs::path tones, remote, temp;

  // An empty folder leaves the bare file names, which resolve against the working directory.
  explicit ToneFilePaths(const fs::path& folder)
      : tones(folder / TONE_FILE_NAME),
        remote(folder / REMOTE_TONE_SOURCE_FILE_NAME),
        temp(folder / TONE_DOWNLOAD_FILE_NAME) {}
};

// ---- download --------------------------------------------------------------------------

std::mutex& proxy_mutex() {
  // Guards the string in proxy_value. As a function-local static it is constructed on first use,
  // so it is ready even for a caller that runs during static initialisation.
  static std::mutex mutex;
  return mutex;
}
// Hands out a bare reference, so a caller must hold proxy_mutex for as long as it uses the string.
std::string& proxy_value() {
  static std::string proxy;
  return proxy;
}

// libcurl calls this once per piece of the body, and the pieces are not null-terminated, hence the
// explicit length. Returning anything but the full byte count would make libcurl abort the
// transfer.
size_t append_body(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

bool is_plain_http(const std::string& url) { return ascii_lower(url).rfind("http://", 0) == 0; }

// The body of `url`, within REMOTE_TONE_DOWNLOAD_TIMEOUT_MS. An "https" server is
// verified against the system's trust store. Throws on any failure, an HTTP error status
// included.
std::string download(const std::string& url) {
  // libcurl wants its global set-up done before the first easy handle; curl_easy_init would
  // otherwise attempt it itself, from whichever thread came first.
  init_curl_once();

  // The deleter releases the handle on each way out, the exceptions below included.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw std::runtime_error("Cannot start a download");
  std::string body;
  // Starts empty so that the code after the transfer can tell whether libcurl wrote a detailed
  // message; if not, the general text for the result code is used.
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  // Limits the transfer as a whole, not a single read, which matters because read_tone_file holds
  // tone_file_mutex meanwhile. The option is passed through varargs as a long, so the constant has
  // to keep that type.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, REMOTE_TONE_DOWNLOAD_TIMEOUT_MS);
  // Keeps libcurl from using signals for its timeouts, which do not suit a program with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // Turns a status of 400 or above into an error code. Without it the server's error page would be
  // returned as the body and written to "temp" as if it were a tone file.
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  // A redirect may lead to these two protocols only, whatever others libcurl was built with.
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  const std::string proxy = installed_http_proxy();
  // The choice rests on the configured address, not on where a redirect leads. When the option is
  // left unset, libcurl goes by its own defaults, among them the proxy environment variables.
  if (!proxy.empty() && is_plain_http(url)) {
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, proxy.c_str());
  }
  const CURLcode result = curl_easy_perform(curl.get());
  if (result != CURLE_OK) {
    throw std::runtime_error("Download of " + url + " failed: " +
                             (error[0] != '\0' ? std::string(error)
                                               : std::string(curl_easy_strerror(result))));
  }
  return body;
}

// ---- fetching ---------------------------------------------------------------------------

// The remote source of "remote.cfg" (steps up to the check of the downloaded text). False when
// there is no remote source; true when "temp" holds a UTF-8 text to parse. Throws when the
// remote source fails, so that the local file is used.
bool fetch_remote_tone_file(const ToneFilePaths& paths) {
  if (!fs::exists(paths.remote)) return false;
  const IniDocument remote = IniDocument::load(paths.remote.string());
  const std::vector<std::string> sections = remote.sections();
  if (sections.empty()) return false;
  // Only the first section of the document is consulted; further sections have no effect.
  const std::string& first = sections.front();
  const std::optional<std::string> url = get_config_value_case_insensitive(remote, first, "URL");
  if (!url) return false;

  const std::string proxy =
      get_config_value_case_insensitive(remote, first, "Proxy").value_or("");
  // Has to precede the download, which looks up the installed proxy. A missing or empty Proxy key
  // leaves a proxy installed earlier in force.
  if (!proxy.empty()) install_http_proxy(proxy);
  const std::string key = get_config_value_case_insensitive(remote, first, "key").value_or("");

  // download returns only a complete body and throws otherwise, so a failed transfer never gets as
  // far as overwriting "temp".
  replace_own_file(paths.temp, download(*url));
  const std::string downloaded = read_bytes(paths.temp);

  if (!key.empty()) {
    try {
      std::string text = des_ecb_decrypt(downloaded, key);
      // DES works on whole 8-byte blocks, so a text filled up with zero bytes still carries them
      // after decryption: 13 characters filled up to 16 come back as 13. Zero bytes are removed
      // wherever they stand, not just at the end.
      std::erase(text, '\0');
      replace_own_file(paths.temp, text);
    } catch (const std::exception&) {
      // A failed decryption is only logged and "temp" keeps the bytes as downloaded. The UTF-8
      // check below and the later INI parse then decide whether they can be used.
      HLV_EXCEPTION("Exception occurred");
    }
  }

  // Besides finding duplicates, read_text_lines throws here when the text is not UTF-8, as after
  // decrypting with a wrong key, and so sends the caller to the local file.
  for (const std::string& header : duplicate_section_headers(read_text_lines(paths.temp))) {
    HLV_WARNING("tones.cfg warning -  {} found more than once in tones.cfg.  Please fix tones.cfg "
                "file",
                header);
  }
  return true;
}

// Several re-reads may run at once; they share "temp" and "tones.cfg".
std::mutex& tone_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

// ---- records ----------------------------------------------------------------------------

// How much of a value as written a problem shows.
constexpr std::size_t SHOWN_VALUE_BYTES = 60;
constexpr const char* UNREADABLE = "cannot be read (write a % sign as %%)";

// A number as people write it: 15, 0.6, -1.5.
std::string number_text(double value) {
  // Below 1e15 a whole double is exact and fits a long long, so the cast loses nothing. 15.0
  // becomes "15"; 0.6, infinities and larger values go to format_decimal.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
    return std::to_string(static_cast<long long>(value));
  return format_decimal(value);
}

// Typed reads of one section. A key that is missing (or, for a number, empty) takes its default
// without a word; a value that is there but cannot be used is noted as a problem, with what the
// station uses instead, or with nothing when the set cannot be used without it.
class SectionValues {
 public:
  // Keeps references to all three arguments, which must outlive this object. Problems are appended
  // straight to the caller's list.
  SectionValues(const IniDocument& config, const std::string& section,
                std::vector<ToneValueProblem>& problems)
      : config_(config), section_(section), problems_(problems) {}

  // The fallback covers a missing or unreadable key only. A key that is present but empty yields
  // the empty text.
  std::string text(const char* key, const std::string& fallback) {
    const std::string used = fallback.empty() ? "no text" : "'" + fallback + "'";
    return optional_text(key, used).value_or(fallback);
  }

  // The value, or nullopt when it is missing or unreadable (an unreadable one is a problem,
  // `used` saying what the station does instead).
  std::optional<std::string> optional_text(const char* key, const std::string& used) {
    // The raw text is asked for first to tell a missing key, which passes silently, from one whose
    // value get cannot deliver, which is a problem.
    const std::optional<std::string> written = config_.raw(section_, key);
    if (!written) return std::nullopt;
    try {
      return config_.get(section_, key);
    } catch (const IniError&) {
      note(key, written, UNREADABLE, used);
      return std::nullopt;
    }
  }

  // A decimal limited to low..high; `fallback` (limited too) when missing, empty or unusable.
  double number(const char* key, double fallback, double low, double high) {
    // The fallback is limited before anything else, so the number named in a problem is the one
    // really used.
    const double used = std::clamp(fallback, low, high);
    const auto [written, value] = expanded(key, number_text(used));
    // No value covers missing, empty and unreadable; in the last case expanded has already noted
    // the problem.
    if (!value) return used;
    const std::optional<double> parsed = parse_decimal(trim(*value));
    // The finite check has to come before the clamp: a NaN compares false with both limits and
    // would pass through it unchanged.
    if (!parsed || !std::isfinite(*parsed)) {
      note(key, written, "is not a number", number_text(used));
      return used;
    }
    // A number outside the limits is corrected without a problem: record_seconds = 500 simply
    // yields 180.
    return std::clamp(*parsed, low, high);
  }

  int integer(const char* key, int fallback) {
    const auto [written, value] = expanded(key, std::to_string(fallback));
    if (!value) return fallback;
    const std::optional<long long> parsed = parse_integer(trim(*value));
    // The range is tested while the number is still a long long. 3000000000 is therefore reported
    // and replaced, not narrowed to some other int.
    if (!parsed || *parsed < std::numeric_limits<int>::min() ||
        *parsed > std::numeric_limits<int>::max()) {
      note(key, written, "is not a whole number", std::to_string(fallback));
      return fallback;
    }
    return static_cast<int>(*parsed);
  }

  // A tone's frequency in Hz (0 stands for any frequency); nullopt when the set cannot be used.
  std::optional<double> frequency(const char* key) {
    // Passing no replacement has two effects: a problem says that nothing is used instead, and
    // expanded leaves an empty value in place so that the next test can report it as missing.
    const auto [written, value] = expanded(key, std::nullopt);
    if (!written || (value && trim(*value).empty())) {
      note(key, std::nullopt, "is missing", std::nullopt);
      return std::nullopt;
    }
    // The key is present but has no value, which here can only mean unreadable; expanded has noted
    // it, and a second note would report it twice.
    if (!value) return std::nullopt;
    const std::optional<double> parsed = parse_decimal(trim(*value));
    if (!parsed || !std::isfinite(*parsed)) {
      note(key, written, "is not a number", std::nullopt);
      return std::nullopt;
    }
    // Zero is let through on purpose, as build_tone_array turns it into the wildcard slot.
    if (*parsed < 0) {
      note(key, written, "is below 0 Hz", std::nullopt);
      return std::nullopt;
    }
    return *parsed;
  }

  // The five characters 0-9, A-F that the five-tone decoder reports; nullopt when missing or
  // otherwise, which no call could ever match.
  std::optional<std::string> five_tone_code(const char* key) {
    const auto [written, value] = expanded(key, std::nullopt);
    if (!written || (value && value->empty())) {
      note(key, std::nullopt, "is missing", std::nullopt);
      return std::nullopt;
    }
    if (!value) return std::nullopt;
    // The value is compared as it stands, without trimming or a change of case: "1234A" passes,
    // while "1234a" and "12345 " do not.
    const bool code = value->size() == 5 && std::all_of(value->begin(), value->end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
                      });
    if (!code) {
      note(key, written, "is not a five-tone code (five of 0-9 and A-F)", std::nullopt);
      return std::nullopt;
    }
    return *value;
  }

 private:
  struct Expanded {
    std::optional<std::string> written;  // as in the file; nullopt: missing
    std::optional<std::string> value;    // expanded; nullopt: missing, empty or unreadable
  };

  // The value of a number key: missing and empty values are no value, an unreadable one is a
  // problem (with `used`).
  Expanded expanded(const char* key, const std::optional<std::string>& used) {
    Expanded e{config_.raw(section_, key), std::nullopt};
    if (!e.written) return e;
    try {
      e.value = config_.get(section_, key);
    } catch (const IniError&) {
      note(key, e.written, UNREADABLE, used);
      return e;
    }
    // Only a key with a replacement loses its empty value here. For a required key the empty text
    // stays, and frequency or five_tone_code reports it as missing.
    if (trim(*e.value).empty() && used) e.value.reset();  // an optional number left empty
    return e;
  }

  void note(const char* key, const std::optional<std::string>& written, const std::string& reason,
            const std::optional<std::string>& used) {
    problems_.push_back({key, written, reason, used});
  }

  const IniDocument& config_;
  const std::string& section_;
  std::vector<ToneValueProblem>& problems_;
};

// A run of equal pattern slots. The count is a long long because a long gap can ask for far more
// slots than the detection buffer holds; the cap is applied later.
struct PatternPart {
  long long count;
  double value;
};

// Describes the set as runs of equal slots, one slot per audio block, and then writes the runs
// into toneArray. With blocks of 1024 samples at 16000 Hz, for example, a slot would stand for
// 0.064 s. The sample rate is a divisor and must be above 0.
void build_tone_array(ToneSet& record, int audio_sample_rate) {
  const int chunk = get_optimal_chunk_size(audio_sample_rate);
  const double block_time = static_cast<double>(chunk) / audio_sample_rate;
  HLV_DEBUG("ToneArray generation using {:.3f}s per chunk ({} samples) for {}Hz sample rate",
            block_time, chunk, audio_sample_rate);

  std::vector<PatternPart> parts;
  if (record.toneType == TONE_TYPE_LONG) {
    if (record.longTone == 0) {
      HLV_WARNING("Invalid long tone frequency (0 Hz) for '{}' - using 0.001 Hz instead",
                  record.description);
    }
    // The maximum lifts a frequency of 0 to the wildcard value, in line with the warning above;
    // the record's own longTone stays 0.
    parts.push_back({tone_slots(record.longToneLength, block_time),
                     std::max(WILDCARD_SLOT, record.longTone)});
  } else if (record.toneType == TONE_TYPE_FIVETONE) {
    parts.push_back({rounded_slots(FIVETONE_PATTERN_SECONDS, block_time), WILDCARD_SLOT});
    HLV_INFO("Five-tone set '{}' configured with code: {}", record.description, record.code);
  } else {
    if (record.Atone == 0) {
      HLV_WARNING("Invalid A-tone frequency (0 Hz) for '{}' - using 0.001 Hz instead",
                  record.description);
    }
    if (record.Btone == 0) {
      HLV_WARNING("Invalid B-tone frequency (0 Hz) for '{}' - using 0.001 Hz instead",
                  record.description);
    }
    const PatternSlots slots =
        two_tone_slots(record.AtoneLength, record.gapLength, record.BtoneLength, block_time);
    parts.push_back({slots.a, std::max(WILDCARD_SLOT, record.Atone)});
    parts.push_back({slots.gap, WILDCARD_SLOT});
    parts.push_back({slots.b, std::max(WILDCARD_SLOT, record.Btone)});
  }

  // The full length is added up before the capped copy, so that the warning can name the length
  // the set asked for.
  long long length = 0;
  for (const PatternPart& part : parts) length += part.count;
  record.toneArray.clear();
  for (const PatternPart& part : parts) {
    // A count of 0 or less adds nothing. Once the array is full the later runs are cut as well, so
    // an overlong A/B pattern loses its end, the B tone, first.
    for (long long i = 0; i < part.count && record.toneArray.size() < DETECTION_BUFFER_SIZE; ++i) {
      record.toneArray.push_back(part.value);
    }
  }
  if (length > DETECTION_BUFFER_SIZE) {
    HLV_WARNING("Tone set '{}' has pattern length {}; capping at {} to match detection buffer. "
                "Very long tones may not detect reliably.",
                record.description, length, DETECTION_BUFFER_SIZE);
  }
}

// Why a file could not be parsed, without the path the message begins with.
std::string parse_failure(const std::exception& e, const fs::path& path) {
  std::string message = e.what();
  // Both ways in which a message may continue after the path are tried: "x/tones.cfg is not UTF-8
  // text" becomes "is not UTF-8 text". A message that does not begin with the path is returned
  // whole.
  for (const std::string& prefix : {path.string() + ", ", path.string() + " "}) {
    if (message.rfind(prefix, 0) == 0) return message.substr(prefix.size());
  }
  return message;
}

// readtonefile, with the reason when it returns nothing.
std::optional<ToneFile> read_tone_file(const fs::path& folder, std::string& reason) {
  // Held until the function returns, download included, so a second re-read waits and cannot
  // overwrite "temp" between its parse and its rename.
  std::lock_guard<std::mutex> lock(tone_file_mutex());
  const ToneFilePaths paths(folder);

  bool remote = false;
  try {
    remote = fetch_remote_tone_file(paths);
  } catch (const std::exception& e) {
    HLV_WARNING("Remote tone info not retrieved ({}) - using the local tones.cfg", e.what());
  }

  if (remote) {
    std::optional<IniDocument> config;
    try {
      // The download is parsed before "tones.cfg" is touched. When it does not parse, the local
      // file stays on disk, but this call returns nothing and does not fall back on it.
      config = IniDocument::load(paths.temp.string());
    } catch (const std::exception& e) {
      HLV_EXCEPTION("Error in readtonefile");
      reason = "the download named in " + std::string(REMOTE_TONE_SOURCE_FILE_NAME) +
               " does not parse: " + parse_failure(e, paths.temp);
      return std::nullopt;
    }
    try {
      std::error_code error;
      // remove returns false without an error code when the file did not exist. That case is given
      // a code of its own so that the exception always carries a reason.
      if (!fs::remove(paths.tones, error)) {
        throw fs::filesystem_error(
            "Cannot delete", paths.tones,
            error ? error : std::make_error_code(std::errc::no_such_file_or_directory));
      }
    } catch (const std::exception&) {
      // Not fatal: the rename below is tried all the same.
      HLV_EXCEPTION("Exception occurred");
      HLV_WARNING(
          "could note delete tones.cfg - insufficient permissions, in use, or it may not have "
          "existed");
    }
    try {
      fs::rename(paths.temp, paths.tones);
    } catch (const std::exception&) {
      HLV_EXCEPTION("Exception occurred");
    }
    HLV_INFO("Successfully retrieved remote tone info at {}", local_time_text());
    // The result comes from the document already in memory, so a failed delete or rename above
    // affects only the files on disk, not the sets in use.
    return tone_file_of(std::move(*config));
  }

  try {
    std::error_code error;
    // This overload returns false instead of throwing, so a path that cannot be examined is
    // treated like a missing file.
    if (!fs::exists(paths.tones, error)) {
      reason = "there is no such file";
      throw std::runtime_error("No file " + paths.tones.string());
    }
    for (const std::string& header : duplicate_section_headers(read_text_lines(paths.tones))) {
      HLV_WARNING("tones.cfg warning - {} found more than once in tones.cfg.  Please fix "
                  "tones.cfg file",
                  header);
    }
    ToneFile file = tone_file_of(IniDocument::load(paths.tones.string()));
    HLV_INFO("Successfully retrieved local tone info at {}", local_time_text());
    return file;
  } catch (const std::exception& e) {
    HLV_EXCEPTION("Error in readtonefile");
    // Keeps the plainer reason set before the throw above; other failures take theirs from the
    // exception.
    if (reason.empty()) reason = parse_failure(e, paths.tones);
    return std::nullopt;
  }
}

}  // namespace

// ---- public -----------------------------------------------------------------------------

std::optional<std::string> get_config_value_case_insensitive(
    const IniDocument& config, const std::string& section, const std::string& field_name,
    const std::optional<std::string>& fallback) {
  try {
    // Only the requested name is lowered, so the match in any letter case relies on the document
    // answering to lower-case keys.
    return config.get(section, ascii_lower(field_name));
  } catch (const IniError&) {
    return fallback;
  }
}

std::string tone_type_of_section(const std::string& section, const std::string& tone_type) {
  // Tested first and as a plain substring, so it wins over both other signs: a section named
  // "Oblong" is a long-tone set even when its tone_type is "fivetone".
  if (ascii_lower(section).find("long") != std::string::npos) return TONE_TYPE_LONG;
  if (section.rfind("FiveTone", 0) == 0 || tone_type == "fivetone") return TONE_TYPE_FIVETONE;
  return TONE_TYPE_AB;
}

// With the id "123", "Fire/EMS - 123" becomes "Fire_EMS". The characters are replaced before the
// id is searched for.
std::string clean_description(const std::string& description, const std::string& cvn_tone_id) {
  static constexpr std::string_view replaced_by_underscore = ".!,;:$%^&*|()?/\\<>";
  std::string cleaned = description;
  for (char& c : cleaned) {
    if (replaced_by_underscore.find(c) != std::string_view::npos) {
      c = '_';
    } else if (c == '\t' || c == '\r' || c == '\n') {
      c = ' ';
    }
  }
  if (!cvn_tone_id.empty()) {
    const std::string suffix = " - " + cvn_tone_id;
    // The search resumes where the last piece was cut out. The suffix is never empty, so each pass
    // shortens the text and the loop ends.
    for (auto at = cleaned.find(suffix); at != std::string::npos; at = cleaned.find(suffix, at)) {
      cleaned.erase(at, suffix.size());
    }
  }
  return cleaned;
}

ToneSet build_tone_set(const IniDocument& config, const std::string& section,
                       int audio_sample_rate) {
  ToneSetReading reading = read_tone_set(config, section);
  // Throws only for a set without a record. Problems that leave the set usable are not passed on
  // from here; build_tone_sets is the caller that reports them as faults.
  if (!reading.record) throw IniValueError(reading.fault_text());
  build_tone_array(*reading.record, audio_sample_rate);
  return std::move(*reading.record);
}

std::string ToneValueProblem::text() const {
  std::string text = key;
  if (written) text += " '" + text_excerpt(*written, SHOWN_VALUE_BYTES) + "'";
  text += " " + reason;
  if (used) text += ", " + *used + " used";
  return text;
}

std::string ToneSetReading::problems_text() const {
  std::string text;
  for (std::size_t i = 0; i < problems.size(); ++i)
    text += (i == 0 ? "" : "; ") + problems[i].text();
  return text;
}

std::string ToneSetReading::fault_text() const {
  if (problems.empty()) return "";
  return text_excerpt(section, SHOWN_VALUE_BYTES) + (record ? ": " : " is not in use: ") +
         problems_text();
}

// Reads on after a required value has failed, so that one pass collects the problems of the whole
// section; whether a record is handed out is decided at the end.
ToneSetReading read_tone_set(const IniDocument& config, const std::string& section) {
  ToneSetReading reading;
  reading.section = section;
  SectionValues values(config, section, reading.problems);

  ToneSet record;
  record.section = section;
  record.cvnToneId = values.text("cvn_tone_id", "");
  record.cvnSubscriberId = values.text("cvn_subscriber_id", "");
  // The tone id has to be read before this line, since clean_description removes it from the text.
  record.description = clean_description(values.text("description", ""), record.cvnToneId);
  record.toneType = tone_type_of_section(section, values.text("tone_type", ""));

  bool usable = true;
  // Once usable is false it stays so. The 0 returned for a failed tone never reaches a caller,
  // because the record is then dropped.
  const auto frequency = [&](const char* key) {
    const std::optional<double> hz = values.frequency(key);
    usable = usable && hz.has_value();
    return hz.value_or(0);
  };
  constexpr double unlimited = std::numeric_limits<double>::infinity();
  if (record.toneType == TONE_TYPE_AB) {
    record.Atone = frequency("atone");
    record.Btone = frequency("btone");
    record.AtoneLength = values.number("atonelength", 0.6, 0.2, 4);
    // Unlike the tone lengths the gap has no limits here; build_tone_array caps the pattern that
    // results.
    record.gapLength = values.number("gaplength", 0, -unlimited, unlimited);
    record.BtoneLength = values.number("btonelength", 0.6, 0.2, 4);
  } else if (record.toneType == TONE_TYPE_LONG) {
    record.longTone = frequency("longtone");
    record.longToneLength = values.number("longtonelength", 6, 0.2, 8);
  } else {
    const std::optional<std::string> code = values.five_tone_code("code");
    usable = usable && code.has_value();
    record.code = code.value_or("");
  }

  // The exclusion window counts only when both ends can be read.
  const auto exclude_from = values.optional_text("exclude_from", "no quiet window");
  const auto exclude_to = values.optional_text("exclude_to", "no quiet window");
  // A key that is present but empty counts as midnight: "22:00" with an empty end gives 22:00 to
  // 00:00. If either key is missing or unreadable, both ends become 00:00.
  if (exclude_from && exclude_to) {
    record.excludeFrom = exclude_from->empty() ? "00:00" : *exclude_from;
    record.excludeTo = exclude_to->empty() ? "00:00" : *exclude_to;
  } else {
    record.excludeFrom = "00:00";
    record.excludeTo = "00:00";
  }

  // The fallback lies below the lower limit, so number raises it and a missing key gives 5, not
  // -1.
  record.ignoreAfter = values.number("ignore_after", -1, 5, unlimited);
  record.alertCommand = values.text("alert_command", "");
  record.postEmailCommand = values.text("post_email_command", "");
  record.playbackDuringRecord = values.integer("playback_during_record", 0);
  record.recordDelay = values.number("record_delay", 0, -unlimited, unlimited);
  record.emailBody = values.text("email_body", DEFAULT_EMAIL_TEXT);
  record.emailSubject = values.text("email_subject", "");
  // text returns an empty subject as it is, so the default is applied a second time here. An
  // email_body that is present but empty stays empty.
  if (record.emailSubject.empty()) record.emailSubject = DEFAULT_EMAIL_TEXT;
  record.recordSeconds = values.number("record_seconds", 15, 1, 180);
  record.toneTolerance = values.number("tone_tolerance", 0.02, 0.01, 0.1);
  record.releaseTime = values.number("release_time", 0, 0, 15);

  std::string mp3_emails = values.text("mp3_emails", "");
  // The word "None", in exactly this letter case, stands for an empty list, here and for
  // amr_emails.
  if (mp3_emails == "None") mp3_emails.clear();
  std::string amr_emails = values.text("amr_emails", "");
  if (amr_emails == "None") amr_emails.clear();
  record.mp3Emails = amr_emails.empty() ? mp3_emails : mp3_emails + "," + amr_emails;
  record.textEmails = values.text("text_emails", "");
  record.textEmailSend = values.text("text_email_send", DEFAULT_TEXT_EMAIL_SEND);
  record.excludeEmails = values.text("exclude_emails", "");
  record.Active = true;
  if (usable) reading.record = std::move(record);
  return reading;
}

void install_http_proxy(const std::string& proxy) {
  std::lock_guard<std::mutex> lock(proxy_mutex());
  proxy_value() = proxy;
}

std::string installed_http_proxy() {
  std::lock_guard<std::mutex> lock(proxy_mutex());
  // The copy is made while the lock is still held, so a later install_http_proxy cannot change the
  // text a download is using.
  return proxy_value();
}

std::optional<ToneFile> readtonefile(const std::filesystem::path& folder) {
  std::string reason;
  // The reason is dropped, as read_tone_file has already logged the failure; readtones calls it
  // directly to put the reason into a fault.
  return read_tone_file(folder, reason);
}

bool holds_only_tone_sets(const IniDocument& config) {
  for (const std::string& section : config.sections()) {
    bool tone_set = section.rfind("FiveTone", 0) == 0;  // five-tone by its name alone
    // raw is asked, not get, so a key counts by its mere presence, even if its value could not be
    // expanded.
    for (const char* key : {"description", "atone", "btone", "longtone", "code", "tone_type"})
      tone_set = tone_set || config.raw(section, key).has_value();
    if (!tone_set) return false;
  }
  // Also reached by a document without any sections, which therefore counts as a tone file.
  return true;
}

ToneFile tone_file_of(IniDocument config) {
  ToneFile file;
  // The names have to be taken before the next line moves the document away.
  file.sections = config.sections();
  file.config = std::move(config);
  return file;
}

ToneSetList build_tone_sets(const ToneFile& file, int audio_sample_rate) {
  ToneSetList list;
  // Maps a description to its position in list.records. Positions stay valid when the vector
  // grows, which pointers to its elements would not.
  std::unordered_map<std::string, std::size_t> index_of;
  for (const std::string& section : file.sections) {
    ToneSetReading reading = read_tone_set(file.config, section);
    if (!reading.problems.empty()) {
      StationFault fault{file.name, section, reading.fault_text()};
      HLV_WARNING("{}", fault.banner());
      list.faults.push_back(std::move(fault));
    }
    if (!reading.record) continue;
    ToneSet record = std::move(*reading.record);
    build_tone_array(record, audio_sample_rate);
    // The current size is the position the record gets if it is appended. For the descriptions
    // Fire, EMS, Fire, the third finds position 0 and replaces the first, leaving two records.
    // Sections without a description share the empty text and replace one another in the same way.
    const auto [at, inserted] = index_of.emplace(record.description, list.records.size());
    if (inserted) {
      list.records.push_back(std::move(record));
    } else {
      list.duplicate_description = true;
      list.records[at->second] = std::move(record);
    }
  }
  return list;
}

PreviousToneConfig::Content PreviousToneConfig::content_of(const IniDocument& config) {
  Content content;
  const auto add = [&](const std::string& section) {
    // Creates the entry even when the section has no keys, so adding or removing an empty section
    // counts as a change.
    auto& keys = content[section];
    for (const std::string& key : config.keys(section)) {
      keys[key] = config.raw(section, key).value_or("");
    }
  };
  // DEFAULT's keys belong to every section; they count as a section of their own.
  if (!config.keys(INI_DEFAULT_SECTION).empty()) add(INI_DEFAULT_SECTION);
  for (const std::string& section : config.sections()) add(section);
  return content;
}

bool PreviousToneConfig::equals(const Content& content) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return content_ == content;
}

void PreviousToneConfig::store(Content content, std::vector<StationFault> faults) {
  // Content and faults change under one lock, so no reader comes between the two assignments.
  std::lock_guard<std::mutex> lock(mutex_);
  content_ = std::move(content);
  faults_ = std::move(faults);
}

std::vector<StationFault> PreviousToneConfig::faults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

// Afterwards equals matches only a document without sections or defaults, so the next read of a
// file with tone sets counts as changed.
void PreviousToneConfig::clear() { store({}); }

PreviousToneConfig& toneconfig_prev() {
  static PreviousToneConfig previous;
  return previous;
}

ReadTonesOutcome readtones(ToneTable& table, const AlertsActive& alerts_active,
                           const ReadTonesOptions& options) {
  PreviousToneConfig& previous = options.previous ? *options.previous : toneconfig_prev();
  StationFaults& faults = options.faults ? *options.faults : station_faults();
  std::string failure;  // why the file cannot be used
  try {
    std::optional<ToneFile> file = read_tone_file(options.folder, failure);
    // Leads into the common failure path. failure already holds the reason, so this text is only
    // for the log.
    if (!file) throw std::runtime_error("The tone file could not be read");
    PreviousToneConfig::Content content = PreviousToneConfig::content_of(file->config);
    if (previous.equals(content)) {
      HLV_DEBUG("tone config is unchanged");
      // A file mended back to what was read last reads clean again.
      std::vector<StationFault> standing = previous.faults();
      // Also withdraws the fault left by an earlier re-read that failed, while the faults of the
      // unchanged sets are put back.
      faults.replace_source(TONE_FILE_NAME, standing);
      previous.store(std::move(content), std::move(standing));
      return ReadTonesOutcome::unchanged;
    }

    HLV_INFO("tone config has changed & will now be updated");
    // The first test is for an empty std::function, which would throw if called.
    if (alerts_active && alerts_active()) {
      HLV_INFO("an alert is active - waiting to update tone config at {}",
               format_decimal(unix_time()));
      const auto start = std::chrono::steady_clock::now();
      // Blocks the calling thread, asking again every ALERT_POLL_INTERVAL. The file mutex is free
      // by now, because read_tone_file has returned.
      while (alerts_active() &&
             std::chrono::steady_clock::now() - start < options.alert_wait_limit) {
        std::this_thread::sleep_for(ALERT_POLL_INTERVAL);
      }
      // Goes by the time alone, so alerts that end just as the limit is reached still postpone the
      // update.
      if (std::chrono::steady_clock::now() - start >= options.alert_wait_limit) {
        HLV_WARNING(
            "timed out at {} trying to update tones due to active alerts - will try again at next "
            "update interval",
            format_decimal(unix_time()));
        // Nothing has been stored, so the next re-read finds the same difference and tries again.
        return ReadTonesOutcome::postponed;
      }
    }
    HLV_INFO("no alerts active - updating tone config at {}", format_decimal(unix_time()));

    ToneSetList built = build_tone_sets(*file, current_settings().audio_sample_rate);
    // Both sizes are taken before replace_all, which receives the moved records and changes the
    // size of the table.
    const std::size_t count = built.records.size();
    const std::size_t before = table.size();
    // The complete list is built first, so an exception while building leaves the table as it was.
    table.replace_all(std::move(built.records));
    HLV_INFO("Updated ToneConfigDict with {} tone sets", count);
    // Compares numbers only: 9 sets after 12 gives the warning, but swapping one set for another
    // does not.
    if (count < before) {
      // A file cut short or emptied by mistake reads without an error: say what was lost.
      const std::string warning = fmt::format(
          "The tone file now holds {} tone sets, {} before: pages of the missing tone sets are "
          "no longer recognised",
          count, before);
      HLV_WARNING("{}", warning);
      try_emit_status_line("WARNING: " + warning + "\n");
    }
    if (built.duplicate_description) {
      HLV_WARNING(
          "tones.cfg warning - One or more duplicate Descriptions was found in tones.cfg.  Please "
          "fix tones.cfg file and ensure each tone set has a different Description");
    }
    // Copies the faults; the next line moves them into the store and so has to come second.
    faults.replace_source(TONE_FILE_NAME, built.faults);
    previous.store(std::move(content), std::move(built.faults));
    return ReadTonesOutcome::updated;
  } catch (const std::exception& e) {
    HLV_EXCEPTION("Error in update_tone_config");
    // A reason given by read_tone_file is more exact than the general exception thrown after it,
    // so it is kept.
    if (failure.empty()) failure = e.what();
  } catch (...) {
    // alerts_active is the caller's code and may throw anything; this keeps such a throw from
    // leaving the function.
    HLV_EXCEPTION("Error in update_tone_config");
    if (failure.empty()) failure = "an unknown error";
  }
  // The sets read before stay in use (none before the first good read), and say so.
  const std::size_t in_use = table.size();
  const std::string what_stays =
      in_use == 0   ? "no tone set is in use"
      : in_use == 1 ? "the 1 tone set read before stays in use"
                    : fmt::format("the {} tone sets read before stay in use", in_use);
  // The stored parse is left alone, so a file restored to its former content takes the unchanged
  // path, which clears this fault.
  faults.set(
      {TONE_FILE_NAME, "", "could not be read: " + text_excerpt(failure) + "; " + what_stays});
  return ReadTonesOutcome::failed;
}

}  // namespace halvora
