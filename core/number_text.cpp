/*
 * Converts numbers to and from text on top of std::to_chars and std::from_chars. format_decimal()
 * takes only the digits and the exponent from the library and places the point itself; the parsers
 * step over a leading plus, which from_chars does not accept.
 */
#include "core/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace halvora {

std::string format_decimal(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

  // Shortest round-trip digits, taken from the scientific form d.ddddde±XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto e_pos = sci.find('e');
  // Reads the signed exponent after the 'e': "e-05" gives -5.
  int exponent = std::atoi(sci.c_str() + e_pos + 1);
  std::string digits;
  for (std::size_t i = 0; i < e_pos; ++i)
    if (sci[i] != '.') digits += sci[i];

  std::string out = negative ? "-" : "";
  const int n = static_cast<int>(digits.size());
  if (exponent >= -4 && exponent < 16) {
    // 0.0033 has digits "33" and exponent -3, so two zeros go between "0." and the digits.
    if (exponent < 0) {
      out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else if (exponent + 1 >= n) {
      // 1400 has digits "14" and exponent 3: two zeros fill up the integer part, giving "1400.0".
      out += digits + std::string(static_cast<std::size_t>(exponent + 1 - n), '0') + ".0";
    } else {
      // 12.5 has digits "125" and exponent 1, so the point goes after two digits.
      out += digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
    }
  } else {
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof(exp_buf), "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
  }
  return out;
}

std::optional<long long> parse_integer(const std::string& text) {
  std::size_t start = 0;
  if (!text.empty() && text[0] == '+') start = 1;
  if (start >= text.size()) return std::nullopt;
  long long value = 0;
  auto res = std::from_chars(text.data() + start, text.data() + text.size(), value);
  // A value too large for long long and text left over after the digits both end here.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  // from_chars takes a minus itself, so "+-5" would otherwise pass as -5.
  if (start == 1 && text.size() > 1 && text[1] == '-') return std::nullopt;
  return value;
}

std::optional<double> parse_decimal(const std::string& text) {
  std::size_t start = 0;
  if (!text.empty() && text[0] == '+') start = 1;
  // The size test comes first, so text[1] exists whenever a plus was skipped.
  if (start >= text.size() || (start == 1 && text[1] == '-')) return std::nullopt;
  double value = 0;
  auto res = std::from_chars(text.data() + start, text.data() + text.size(), value,
                             std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Python reads overflowing values as infinity and underflowing ones as 0.
    value = std::strtod(text.c_str(), nullptr);
  } else if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace halvora
