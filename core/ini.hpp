// The INI dialect of the program's text files (the settings file, "tones.cfg", "remote.cfg",
// "redundant.cfg"). Files are written by the program, read back by it and edited by hand.
//
// Reading:
//  - "[name]" on a line of its own starts a section; names are case-sensitive. "DEFAULT" is
//    special: its keys are fallbacks for every other section.
//  - An entry line is "key = value" or "key: value"; the first "=" or ":" separates; key and
//    value are trimmed. Keys are folded to lower case.
//  - A line whose first non-blank character is "#" or ";" is a comment; there are no
//    end-of-line comments.
//  - A line indented deeper than its entry line continues the value (joined with "\n").
//    Empty lines inside a multi-line value stay; trailing ones are dropped.
//  - Strict: a section twice, a key twice in one section, text before the first section
//    header, an entry line without separator or with an empty key fail the whole parse.
//  - UTF-8 text; a leading byte-order mark is dropped; "\n", "\r\n" and "\r" end lines.
//  - get() expands "%%" to "%" and "%(name)s" to the expanded value of name in the same
//    section or DEFAULT, at most INI_MAX_INTERPOLATION_DEPTH levels deep. Any other "%", an
//    unknown name or an expansion longer than INI_MAX_EXPANDED_LENGTH bytes (a few references
//    per level would otherwise grow a short file into gigabytes) makes the value unreadable.
//
// Writing: DEFAULT first (when it has keys), then every section in order as "[name]", one
// "key = value" line per key (continuation lines indented by one tab) and one empty line.
// Every line end in a value ("\n", "\r\n" or a lone "\r") is written as a continuation line, so
// no value can add a section or an entry. Keys keep their order; new keys go to the end of their
// section. set() refuses a value with a "%" that is neither "%%" nor part of "%(name)s", a value
// that is not UTF-8, and a key that would not read back as itself (empty, blanks around it, "=",
// ":" or a line end in it, or starting like a comment or a section header); add_section()
// refuses an empty name and one with a line end.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvora {

inline constexpr const char* INI_DEFAULT_SECTION = "DEFAULT";
inline constexpr int INI_MAX_INTERPOLATION_DEPTH = 10;
inline constexpr std::size_t INI_MAX_EXPANDED_LENGTH = 1 << 20;

// Every failure of this module.
struct IniError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The text is not valid in the dialect; the message names the source and the line.
struct IniSyntaxError : IniError {
  IniSyntaxError(const std::string& message, int line) : IniError(message), line_number(line) {}
  int line_number;
};
// The section or key does not exist.
struct IniMissingError : IniError {
  using IniError::IniError;
};
// The value exists but cannot be read (bad "%", unknown or too deep reference, wrong type),
// or set() refused a value.
struct IniValueError : IniError {
  using IniError::IniError;
};

bool is_valid_utf8(std::string_view text);

// The value text that get() reads back as `value` itself: every "%" doubled, so a "%(name)s"
// in it stays that text instead of becoming a reference.
std::string ini_literal(std::string_view value);

class IniDocument {
 public:
  // Throws IniSyntaxError. `source` names the text in messages (a file name).
  static IniDocument parse(std::string_view text, const std::string& source = "<text>");
  // Throws IniError when the file cannot be read, IniSyntaxError when it does not parse.
  static IniDocument load(const std::string& path);

  std::string serialise() const;
  // Serialises first, then truncates and writes the file. Throws IniError on failure.
  void save(const std::string& path) const;

  // Sections in order, without DEFAULT (which always exists and is not listed).
  std::vector<std::string> sections() const;
  bool has_section(const std::string& section) const;
  // Throws IniError when the section exists or is DEFAULT.
  void add_section(const std::string& section);
  bool remove_section(const std::string& section);

  // The section's own keys in order (DEFAULT's keys for DEFAULT). Throws IniMissingError.
  std::vector<std::string> keys(const std::string& section) const;
  // The key in the section or in DEFAULT.
  bool has_key(const std::string& section, const std::string& key) const;

  // The stored value without expansion; nullopt when the section or key is missing.
  std::optional<std::string> raw(const std::string& section, const std::string& key) const;
  // The expanded value. Throws IniMissingError (no such section or key) or IniValueError.
  std::string get(const std::string& section, const std::string& key) const;
  // Typed reads of the expanded value: a whole decimal integer; a decimal in decimal or
  // exponent notation; 1/yes/true/on or 0/no/false/off in any letter case.
  long long get_int(const std::string& section, const std::string& key) const;
  double get_double(const std::string& section, const std::string& key) const;
  bool get_bool(const std::string& section, const std::string& key) const;

  // The same, giving `fallback` when the value is missing or unreadable.
  std::string get_or(const std::string& section, const std::string& key,
                     const std::string& fallback) const;
  long long get_int_or(const std::string& section, const std::string& key,
                       long long fallback) const;
  double get_double_or(const std::string& section, const std::string& key,
                       double fallback) const;
  bool get_bool_or(const std::string& section, const std::string& key, bool fallback) const;

  // Replaces the value in place or appends the key to the section. Throws IniMissingError
  // when the section does not exist (DEFAULT always does) and IniValueError for a bad "%".
  void set(const std::string& section, const std::string& key, const std::string& value);
  bool remove_key(const std::string& section, const std::string& key);

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;  // folded key, raw value
  };

  Section* find_section(const std::string& section);
  const Section* find_section(const std::string& section) const;
  const Section& section_or_throw(const std::string& section) const;
  void expand(const Section& section, const std::string& key, std::string_view rest, int depth,
              std::string& out) const;

  Section defaults_{INI_DEFAULT_SECTION, {}};
  std::vector<Section> sections_;
};

}  // namespace halvora
