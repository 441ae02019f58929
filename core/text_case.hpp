// Letter case of names the program compares without regard to case (setting keys, host names,
// device names, file names): ASCII letters only, whatever the locale. And white space around
// a text.
#pragma once

#include <string>
#include <string_view>

namespace halvora {

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text without blanks, tabs and line breaks at either end.
inline std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

}  // namespace halvora
