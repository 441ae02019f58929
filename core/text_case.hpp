// Letter case of names the program compares without regard to case (setting keys, host names,
// device names, file names): ASCII letters only, whatever the locale.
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

}  // namespace halvora
