/*
 * Fills the tags of alert texts in two ways. Plain texts get one search-and-replace pass per tag,
 * while commands are walked once, character by character, with the shell's quoting tracked so that
 * each value is escaped for its place. Both take the audio names from the same helper and leave a
 * tag as written when no value was given for it. The functions keep no state between calls.
 */
#include "alerts/template_tags.hpp"

#include <cmath>
#include <ctime>

namespace halvora {

namespace {

// Goes on behind the inserted text, so a value that contains its own tag is not expanded again.
// `from` must not be empty: an empty one is found at every position and the loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The values of "[mp3]" and "[wav]" for an audio file name. Only the extension is changed, so
// that a description holding ".mp3" or ".wav" keeps its text.
struct AudioTagValues {
  std::string mp3, wav;
};
AudioTagValues audio_tag_values(const std::string& name) {
  // The length check keeps names shorter than four characters from wrapping around. "tone_1.mp3"
  // gives the stem "tone_1" and so "tone_1.wav"; the comparison is case-sensitive, so "A.MP3"
  // fills both tags unchanged.
  const std::string stem = name.substr(0, name.size() >= 4 ? name.size() - 4 : 0);
  if (ends_with(name, ".mp3")) return {name, stem + ".wav"};
  if (ends_with(name, ".wav")) return {stem + ".mp3", name};
  return {name, name};
}

// The value written inside the operator's single quotes: each ' closes the quotes, adds an
// escaped quote and opens them again.
std::string single_quote_escaped(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\'') {
      // The value it's becomes it'\''s.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string people_time_text(double seconds_since_epoch) {
  // floor rounds down before the epoch too, where a bare cast would turn -0.5 into 0 instead of
  // -1.
  const std::time_t t = static_cast<std::time_t>(std::floor(seconds_since_epoch));
  std::tm local{};
  ::localtime_r(&t, &local);
  // The format yields 20 characters, such as "14:05:09 on 03/07/24".
  char text[64];
  std::strftime(text, sizeof text, "%H:%M:%S on %m/%d/%y", &local);
  return text;
}

std::string without_shell_double_quote_specials(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (SHELL_DOUBLE_QUOTE_SPECIALS.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

// An empty value gives '', which the shell still passes on as an empty argument.
std::string shell_single_quote(const std::string& value) { return "'" + single_quote_escaped(value) + "'"; }

std::string apply_template_tags(const std::string& text, const std::string& description,
                                std::optional<double> alert_time,
                                const std::optional<std::string>& audio_filename) {
  if (text.empty()) return text;
  std::string out = text;
  // The later passes also search what the earlier ones put in: a description that holds "[t]" gets
  // the time there when one is given.
  replace_all(out, "[d]", description);
  if (alert_time) replace_all(out, "[t]", people_time_text(*alert_time));
  if (audio_filename) {
    const AudioTagValues values = audio_tag_values(*audio_filename);
    replace_all(out, "[mp3]", values.mp3);
    replace_all(out, "[wav]", values.wav);
  }
  return out;
}

std::string apply_command_template_tags(const std::string& command, const std::string& description,
                                        std::optional<double> alert_time,
                                        const std::optional<std::string>& audio_filename) {
  if (command.empty()) return command;
  struct Tag {
    const char* text;
    std::optional<std::string> value;
  };
  std::optional<AudioTagValues> audio;
  if (audio_filename) audio = audio_tag_values(*audio_filename);
  // A tag without a value stays in the table but is passed over by the search, so it reaches the
  // shell as the operator wrote it.
  const Tag tags[] = {
      {"[d]", description},
      {"[t]", alert_time ? std::optional<std::string>(people_time_text(*alert_time)) : std::nullopt},
      {"[mp3]", audio ? std::optional<std::string>(audio->mp3) : std::nullopt},
      {"[wav]", audio ? std::optional<std::string>(audio->wav) : std::nullopt},
  };

  // One pass over the operator's text, following the shell's quoting so that each value is
  // quoted for the place where its tag stands.
  enum class Quoting { none, single, double_ } quoting = Quoting::none;
  std::string out;
  std::size_t i = 0;
  while (i < command.size()) {
    const Tag* found = nullptr;
    for (const Tag& tag : tags) {
      if (tag.value && command.compare(i, std::char_traits<char>::length(tag.text), tag.text) == 0) {
        found = &tag;
        break;
      }
    }
    if (found) {
      // With the description Bob's $5, a tag inside double quotes becomes Bob's 5, and one outside
      // quotes becomes 'Bob'\''s 5'.
      const std::string value = without_shell_double_quote_specials(*found->value);
      switch (quoting) {
        case Quoting::none: out += shell_single_quote(value); break;
        case Quoting::single: out += single_quote_escaped(value); break;
        case Quoting::double_: out += value; break;  // nothing left with a meaning inside "..."
      }
      // Steps over the tag in the operator's text. The value went to `out` alone, so its own
      // quotes cannot change the tracked state.
      i += std::char_traits<char>::length(found->text);
      continue;
    }
    const char c = command[i];
    out += c;
    ++i;
    switch (quoting) {
      case Quoting::none:
        // The character after a backslash is copied unexamined, so \' opens no quotes. For the
        // same reason \[d] is not taken as a tag.
        if (c == '\\' && i < command.size()) {
          out += command[i++];
        } else if (c == '\'') {
          quoting = Quoting::single;
        } else if (c == '"') {
          quoting = Quoting::double_;
        }
        break;
      case Quoting::single:
        // A backslash has no meaning inside single quotes, so the next ' closes them even right
        // after one.
        if (c == '\'') quoting = Quoting::none;
        break;
      case Quoting::double_:
        // Keeps \" from counting as the closing quote.
        if (c == '\\' && i < command.size()) {
          out += command[i++];
        } else if (c == '"') {
          quoting = Quoting::none;
        }
        break;
    }
  }
  return out;
}

}  // namespace halvora
