/*
 * Reads INI text into sections of ordered key and value pairs, lets callers query and edit them,
 * and writes them back. Values are held raw, with "%%" and "%(name)s" as written; get expands them
 * on each read, and the typed getters convert the expanded text. Lookups fall back to the default
 * section, which is kept apart from the ordinary ones. Keys are folded before they are stored or
 * compared, while section names are matched exactly. The editing methods refuse names and values
 * that break the syntax rules, and nothing reaches the disk until save is called.
 */
#include "core/ini.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "core/number_text.hpp"
#include "core/safe_file.hpp"
#include "core/text_case.hpp"

namespace halvora {

namespace {

// Line ends count as blanks too, which lets rtrim drop the empty lines gathered after a value.
constexpr std::string_view BLANKS = " \t\r\n\f\v";
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The result is a view into the caller's text, so it must not outlive that text. Text made only of
// blanks gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(BLANKS);
  return s.substr(first, last - first + 1);
}

std::string_view rtrim(std::string_view s) {
  const auto last = s.find_last_not_of(BLANKS);
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

// Parsing, lookup, set and remove_key must all use this same folding, or a stored key could no
// longer be found.
std::string fold(std::string_view key) { return ascii_lower(key); }

std::string single_quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not well formed
// (overlong forms, surrogates and code points above U+10FFFF are refused).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
    // would be a surrogate, as ED A0 80 would give U+D800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads of the following bytes, since a sequence cut off by the end of the
  // text would be read out of bounds.
  if (i + len > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return len;
}

// Offset of the first byte that is not valid UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

// Accepts "\n", "\r\n" and a lone "\r". A final line end adds no empty line: "a\r\nb\n" gives "a"
// and "b". The lines are views into the text.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    // Takes the pair as one line end; otherwise each "\r\n" would add an empty line and shift the
    // line numbers in error messages.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// "%(name)s" at the start of `s`: the length of the reference, or 0.
std::size_t reference_length(std::string_view s) {
  // The shortest reference, "%(a)s", has five characters.
  if (s.size() < 5 || s[0] != '%' || s[1] != '(') return 0;
  const auto close = s.find(')', 2);
  if (close == std::string_view::npos || close == 2 || close + 1 >= s.size() ||
      s[close + 1] != 's')
    return 0;
  // Counts the ")" and the "s": in "%(ab)s" the bracket is at 4, so the length is 6.
  return close + 2;
}

// Whether the writer accepts the value: every "%" belongs to "%%" or to "%(name)s".
bool percent_syntax_ok(std::string_view value) {
  std::string without_escapes;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
      ++i;
      continue;
    }
    without_escapes += value[i];
  }
  // With the escaped pairs gone, each "%" left must start a reference. "50%% of %(total)s" becomes
  // "50 of %(total)s" and passes; "50%" fails.
  std::string_view rest = without_escapes;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') continue;
    const std::size_t len = reference_length(rest.substr(i));
    if (len == 0) return false;
    // One less than the length, because the loop's own increment adds the last step.
    i += len - 1;
  }
  return true;
}

// Whether an entry line "key = ..." reads back as this key: not empty, no blanks around it,
// no separator or line end in it, and not a comment or a section header.
bool readable_key(std::string_view key) {
  // The test for an empty key comes first, which the access to key[0] below relies on.
  if (key.empty() || trim(key) != key || !is_valid_utf8(key)) return false;
  if (key.find_first_of("=:\r\n") != std::string_view::npos) return false;
  return key[0] != '#' && key[0] != ';' && key[0] != '[';
}

}  // namespace

// Escapes text that is to be stored literally: "5%" becomes "5%%", which set accepts and get turns
// back into "5%".
std::string ini_literal(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  return first_invalid_utf8(text) == std::string_view::npos;
}

// Works line by line with two pointers: the section that receives entries and the value still open
// for continuation lines. A value's pieces are gathered in parts and joined only when the next
// header or entry, or the end of the text, closes it. Any fault throws with the source and line
// number, so no half-read document is returned.
IniDocument IniDocument::parse(std::string_view text, const std::string& source) {
  if (text.substr(0, UTF8_BOM.size()) == UTF8_BOM) text.remove_prefix(UTF8_BOM.size());

  const auto fail = [&](int line, const std::string& reason) -> IniSyntaxError {
    return IniSyntaxError(source + ", line " + std::to_string(line) + ": " + reason, line);
  };

  if (const auto bad = first_invalid_utf8(text); bad != std::string_view::npos) {
    const auto before = text.substr(0, bad);
    // split_lines leaves out an empty last line, so one is added when the bad byte opens a line.
    // After "a\n" the count is 1 + 1 = 2; after "a\nb" it is already 2.
    const auto line = split_lines(before).size() + (before.empty() || before.back() == '\n' ||
                                                    before.back() == '\r');
    throw fail(static_cast<int>(line), "invalid UTF-8 text");
  }

  IniDocument doc;
  // Holds the default section's name as well, so a repeated default header is refused although
  // that section is not in sections_.
  std::set<std::string> seen_sections;
  Section* section = nullptr;
  // The entry whose value may continue on the next lines.
  std::string* value = nullptr;
  std::vector<std::string_view> parts;
  // Indentation of the latest header or entry line; a continuation must be indented deeper than
  // this.
  std::size_t entry_indent = 0;

  const auto finish_entry = [&] {
    if (value == nullptr) return;
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += parts[i];
    }
    *value = std::string(rtrim(joined));
    value = nullptr;
    parts.clear();
  };

  const auto lines = split_lines(text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const int line_no = static_cast<int>(n + 1);
    const std::string_view line = lines[n];
    const std::string_view content = trim(line);

    // Comment lines are skipped at any indentation, even between the lines of a value, and do not
    // end that value. A "#" or ";" further along a line is ordinary text.
    if (!content.empty() && (content[0] == '#' || content[0] == ';')) continue;
    if (content.empty()) {
      // Kept for now, because the value may go on after the gap: "k = a", an empty line and "  b"
      // give "a\n\nb". Trailing empty lines are trimmed when the entry is finished.
      if (value != nullptr) parts.push_back({});
      continue;
    }
    const std::size_t indent = line.find_first_not_of(BLANKS);
    // Tested before headers and keys, so a deeper line such as "  [x]" or "  b = 2" under an open
    // entry belongs to its value. Directly under a header no value is open, and an indented line
    // is read as an entry.
    if (value != nullptr && indent > entry_indent) {
      parts.push_back(content);
      continue;
    }
    entry_indent = indent;
    // The open value points into a section's entries, so it has to be stored before a new section
    // or entry is added.
    finish_entry();

    // Checked before the separator search, so "[a=b]" is a header. The name is taken with any
    // blanks inside the brackets, and "[]" is too short to count.
    if (content.size() >= 3 && content.front() == '[' && content.back() == ']') {
      const std::string name(content.substr(1, content.size() - 2));
      if (!seen_sections.insert(name).second)
        throw fail(line_no, "section " + single_quoted(name) + " occurs twice");
      if (name == INI_DEFAULT_SECTION) {
        section = &doc.defaults_;
      } else {
        doc.sections_.push_back(Section{name, {}});
        section = &doc.sections_.back();
      }
      continue;
    }
    const auto sep = content.find_first_of("=:");
    if (content.front() == '[' && sep == std::string_view::npos &&
        content.find(']') == std::string_view::npos)
      throw fail(line_no, "section header without ']': " + single_quoted(content));
    if (section == nullptr)
      throw fail(line_no, "text before the first section header: " + single_quoted(content));

    if (sep == std::string_view::npos)
      throw fail(line_no, "entry without '=' or ':': " + single_quoted(content));
    const std::string key = fold(trim(content.substr(0, sep)));
    if (key.empty()) throw fail(line_no, "entry without a key: " + single_quoted(content));
    // Looks only at the current section, so a key may repeat one from the default section and
    // override it. Keys are already folded here, so "Name" and "name" clash.
    for (const auto& entry : section->entries)
      if (entry.first == key)
        throw fail(line_no, "key " + single_quoted(key) + " occurs twice in section " +
                                single_quoted(section->name));
    // Stored empty at first; finish_entry fills in the text once all its lines are known.
    section->entries.emplace_back(key, std::string());
    value = &section->entries.back().second;
    parts.push_back(trim(content.substr(sep + 1)));
  }
  // No later line closes the last entry, so without this call its value would stay empty.
  finish_entry();
  return doc;
}

// Opened in binary mode so that line ends reach the parser unchanged. The path doubles as the
// source name in syntax errors.
IniDocument IniDocument::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IniError("Cannot open " + single_quoted(path) + " for reading");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw IniError("Cannot read " + single_quoted(path));
  return parse(text.str(), path);
}

// Writes the raw values, so references survive a load and save. Comments are not part of the
// document and are lost when a parsed file is saved.
std::string IniDocument::serialise() const {
  std::string out;
  const auto write_section = [&out](const Section& s) {
    out += "[" + s.name + "]\n";
    for (const auto& [key, value] : s.entries) {
      out += key + " = ";
      // Every line end the reader knows ("\n", "\r\n", a lone "\r") becomes a continuation
      // line, so no text inside a value can start a section or an entry of its own.
      for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // The "\n" that follows writes the break, so "a\r\nb" yields one continuation line and
        // reads back as "a\nb".
        if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') continue;
        if (c == '\n' || c == '\r') {
          out += "\n\t";
        } else {
          out += c;
        }
      }
      out += '\n';
    }
    // The reader first counts this empty line towards the last value and then trims it off again.
    out += '\n';
  };
  if (!defaults_.entries.empty()) write_section(defaults_);
  for (const auto& s : sections_) write_section(s);
  return out;
}

void IniDocument::save(const std::string& path) const {
  // A new file beside the old one, then a rename: a crash or a full disk during the write
  // leaves the old file whole.
  try {
    replace_own_file(path, serialise());
  } catch (const SafeFileError& e) {
    throw IniError(e.what());
  }
}

IniDocument::Section* IniDocument::find_section(const std::string& section) {
  // Casting const away is sound because this overload runs only on a non-const document.
  return const_cast<Section*>(std::as_const(*this).find_section(section));
}

// The pointer leads into the document itself, so adding or removing sections can leave it
// dangling.
const IniDocument::Section* IniDocument::find_section(const std::string& section) const {
  if (section == INI_DEFAULT_SECTION) return &defaults_;
  for (const auto& s : sections_)
    if (s.name == section) return &s;
  return nullptr;
}

const IniDocument::Section& IniDocument::section_or_throw(const std::string& section) const {
  const Section* s = find_section(section);
  if (s == nullptr) throw IniMissingError("No section: " + single_quoted(section));
  return *s;
}

std::vector<std::string> IniDocument::sections() const {
  std::vector<std::string> names;
  for (const auto& s : sections_) names.push_back(s.name);
  return names;
}

// Answers false for the default section, although find_section, and so get and set, accept its
// name.
bool IniDocument::has_section(const std::string& section) const {
  return section != INI_DEFAULT_SECTION && find_section(section) != nullptr;
}

// A line end in the name would break the header over two lines when saved. The default section
// always exists and cannot be added.
void IniDocument::add_section(const std::string& section) {
  if (section == INI_DEFAULT_SECTION || section.empty() ||
      section.find_first_of("\r\n") != std::string::npos || !is_valid_utf8(section))
    throw IniError("Invalid section name: " + single_quoted(section));
  if (find_section(section) != nullptr)
    throw IniError("Section " + single_quoted(section) + " already exists");
  sections_.push_back(Section{section, {}});
}

bool IniDocument::remove_section(const std::string& section) {
  // The default section is never in this list, so asking to remove it returns false.
  const auto it = std::find_if(sections_.begin(), sections_.end(),
                               [&](const Section& s) { return s.name == section; });
  if (it == sections_.end()) return false;
  sections_.erase(it);
  return true;
}

// Lists the section's own keys in stored order, without those it inherits from the default
// section; has_key does count the inherited ones.
std::vector<std::string> IniDocument::keys(const std::string& section) const {
  std::vector<std::string> out;
  for (const auto& entry : section_or_throw(section).entries) out.push_back(entry.first);
  return out;
}

bool IniDocument::has_key(const std::string& section, const std::string& key) const {
  return raw(section, key).has_value();
}

std::optional<std::string> IniDocument::raw(const std::string& section,
                                            const std::string& key) const {
  const Section* s = find_section(section);
  if (s == nullptr) return std::nullopt;
  const std::string folded = fold(key);
  // The section's own entry wins over the default one. The text is returned unexpanded.
  for (const Section* where : {s, &defaults_})
    for (const auto& entry : where->entries)
      if (entry.first == folded) return entry.second;
  return std::nullopt;
}

// Appends the expansion of rest to out, calling itself for referenced values that contain "%".
// References are looked up from the section being read, even when the text came from the default
// section, so a default value can pick up a section's own key.
void IniDocument::expand(const Section& section, const std::string& key, std::string_view rest,
                         int depth, std::string& out) const {
  const auto unreadable = [&](const std::string& reason) {
    return IniValueError("Bad value of " + single_quoted(key) + " in section " + single_quoted(section.name) +
                         ": " + reason);
  };
  // Also what stops a cycle: "a = %(a)s" would otherwise recurse without end.
  if (depth > INI_MAX_INTERPOLATION_DEPTH)
    throw unreadable("references nested more than " +
                     std::to_string(INI_MAX_INTERPOLATION_DEPTH) + " levels deep");
  while (!rest.empty()) {
    const auto p = rest.find('%');
    if (p == std::string_view::npos) {
      out += rest;
      return;
    }
    out += rest.substr(0, p);
    rest.remove_prefix(p);
    if (rest.size() > 1 && rest[1] == '%') {
      out += '%';
      rest.remove_prefix(2);
      continue;
    }
    const std::size_t len = reference_length(rest);
    if (len == 0) {
      if (rest.size() > 1 && rest[1] == '(')
        throw unreadable("bad reference " + single_quoted(rest));
      throw unreadable("'%' must be followed by '%' or '(', found: " + single_quoted(rest));
    }
    // Drops the "%(" in front and the ")s" behind: "%(ab)s" has length 6, leaving 2 characters
    // from offset 2.
    const std::string name = fold(rest.substr(2, len - 4));
    rest.remove_prefix(len);
    const auto referenced = raw(section.name, name);
    if (!referenced) throw unreadable("no key " + single_quoted(name) + " for " + single_quoted("%(" + name + ")s"));
    if (referenced->find('%') != std::string::npos)
      expand(section, key, *referenced, depth + 1, out);
    else
      out += *referenced;
    // Checked after each reference, because values that refer to others several times can grow
    // very fast within the depth limit.
    if (out.size() > INI_MAX_EXPANDED_LENGTH)
      throw unreadable("expands to more than " + std::to_string(INI_MAX_EXPANDED_LENGTH) +
                       " bytes");
  }
}

std::string IniDocument::get(const std::string& section, const std::string& key) const {
  // raw gives the same empty result for a missing section and a missing key, so the section is
  // checked first to report the right one.
  const Section& s = section_or_throw(section);
  const auto value = raw(section, key);
  if (!value)
    throw IniMissingError("No option " + single_quoted(fold(key)) + " in section: " + single_quoted(section));
  std::string out;
  expand(s, fold(key), *value, 1, out);
  return out;
}

long long IniDocument::get_int(const std::string& section, const std::string& key) const {
  const std::string text = get(section, key);
  if (const auto v = parse_integer(text)) return *v;
  throw IniValueError("Value " + single_quoted(text) + " of " + single_quoted(fold(key)) + " in section " +
                      single_quoted(section) + " is not an integer");
}

double IniDocument::get_double(const std::string& section, const std::string& key) const {
  const std::string text = get(section, key);
  if (const auto v = parse_decimal(text)) return *v;
  throw IniValueError("Value " + single_quoted(text) + " of " + single_quoted(fold(key)) + " in section " +
                      single_quoted(section) + " is not a number");
}

// Accepts the listed words in either case; other text, an empty value included, throws instead of
// counting as false.
bool IniDocument::get_bool(const std::string& section, const std::string& key) const {
  const std::string text = get(section, key);
  const std::string word = fold(text);
  if (word == "1" || word == "yes" || word == "true" || word == "on") return true;
  if (word == "0" || word == "no" || word == "false" || word == "off") return false;
  throw IniValueError("Value " + single_quoted(text) + " of " + single_quoted(fold(key)) + " in section " +
                      single_quoted(section) + " is not a truth value");
}

// Only an IniError leads to the fallback; other exceptions pass through. The error text is
// dropped, so callers who need the reason should use get.
std::string IniDocument::get_or(const std::string& section, const std::string& key,
                                const std::string& fallback) const {
  try {
    return get(section, key);
  } catch (const IniError&) {
    return fallback;
  }
}

long long IniDocument::get_int_or(const std::string& section, const std::string& key,
                                  long long fallback) const {
  // Wraps the conversion as well as the lookup, so both kinds of IniError end in the fallback.
  try {
    return get_int(section, key);
  } catch (const IniError&) {
    return fallback;
  }
}

double IniDocument::get_double_or(const std::string& section, const std::string& key,
                                  double fallback) const {
  try {
    return get_double(section, key);
  } catch (const IniError&) {
    return fallback;
  }
}

bool IniDocument::get_bool_or(const std::string& section, const std::string& key,
                              bool fallback) const {
  try {
    return get_bool(section, key);
  } catch (const IniError&) {
    return fallback;
  }
}

// All checks come before the change, so a throw leaves the document as it was. The value is stored
// raw: a literal "%" has to go through ini_literal first. A missing section is not created.
void IniDocument::set(const std::string& section, const std::string& key,
                      const std::string& value) {
  Section* s = find_section(section);
  if (s == nullptr) throw IniMissingError("No section: " + single_quoted(section));
  if (!readable_key(key)) throw IniValueError("Invalid key name: " + single_quoted(key));
  if (!is_valid_utf8(value))
    throw IniValueError("Value of " + single_quoted(fold(key)) + " is not UTF-8 text");
  if (!percent_syntax_ok(value))
    throw IniValueError("Value " + single_quoted(value) + " of " + single_quoted(fold(key)) +
                        " has a '%' that is neither '%%' nor part of '%(name)s'");
  const std::string folded = fold(key);
  for (auto& entry : s->entries) {
    if (entry.first == folded) {
      // Replaced in place, so the key keeps its position in the saved file.
      entry.second = value;
      return;
    }
  }
  s->entries.emplace_back(folded, value);
}

// Touches only the named section; afterwards has_key can still be true through the default
// section.
bool IniDocument::remove_key(const std::string& section, const std::string& key) {
  Section* s = find_section(section);
  if (s == nullptr) return false;
  const std::string folded = fold(key);
  const auto it = std::find_if(s->entries.begin(), s->entries.end(),
                               [&](const auto& entry) { return entry.first == folded; });
  if (it == s->entries.end()) return false;
  s->entries.erase(it);
  return true;
}

}  // namespace halvora
