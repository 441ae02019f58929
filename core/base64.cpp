/*
 * Turns bytes into base64 text and back, keeping no state between calls. Encoding takes three
 * bytes at a time and pads the last group; decoding steps through four positions, carrying
 * leftover bits from one character to the next.
 */
#include "core/base64.hpp"

#include <algorithm>

namespace halvora {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned long group = 0;
    // Missing bytes count as zero; n bytes then give n + 1 letters, and "=" fills the rest. The
    // single byte 0x4D makes the group 0x4D0000, with indices 19 and 16, hence "TQ==".
    for (std::size_t k = 0; k < 3; ++k)
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k)
      out += k <= n ? ALPHABET[(group >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  int position = 0;  // data characters in the current group of four
  int pads = 0;      // "=" seen since the last data character
  unsigned bits = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      // Padding counts only after two or three data characters; once the group is full of
      // data and padding, the data ends.
      if (position >= 2 && position + ++pads >= 4) return out;
      continue;
    }
    const int v = sextet(c);
    if (v < 0) continue;
    // A lone "=" inside a group is forgotten once data follows it.
    pads = 0;
    switch (position) {
      case 0:
        bits = static_cast<unsigned>(v);
        position = 1;
        break;
      case 1:
        // For "TQ==", 19 << 2 | 16 >> 4 gives 77, the byte 0x4D.
        out += static_cast<char>((bits << 2) | (static_cast<unsigned>(v) >> 4));
        bits = static_cast<unsigned>(v) & 0x0F;
        position = 2;
        break;
      case 2:
        out += static_cast<char>((bits << 4) | (static_cast<unsigned>(v) >> 2));
        bits = static_cast<unsigned>(v) & 0x03;
        position = 3;
        break;
      default:
        out += static_cast<char>((bits << 6) | static_cast<unsigned>(v));
        position = 0;
        break;
    }
  }
  // Input that ends inside a group fails, so "TQ" and "TQ=" give nullopt; empty input gives an
  // empty string.
  if (position != 0) return std::nullopt;
  return out;
}

}  // namespace halvora
