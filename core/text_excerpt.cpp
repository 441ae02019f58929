/*
 * Builds the excerpt piece by piece, a piece being a printable ASCII character, a whole UTF-8
 * character or an escape, and stops before the piece that would pass the limit.
 */
#include "core/text_excerpt.hpp"

#include <fmt/format.h>

namespace halvora {

namespace {

// The length of the UTF-8 character at the start of `rest`, or 0 when it is not one.
std::size_t utf8_length(std::string_view rest) {
  const auto lead = static_cast<unsigned char>(rest[0]);
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  // A character cut off by the end of the text counts as not UTF-8, so its bytes are escaped one
  // by one.
  if (length == 0 || rest.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(rest[i]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::string text_excerpt(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 32);
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    std::string_view piece;
    std::string escaped;
    std::size_t used = 1;
    if (c >= 0x20 && c < 0x7F) {
      piece = text.substr(at, 1);
    } else if (const std::size_t length = c >= 0x80 ? utf8_length(text.substr(at)) : 0; length > 0) {
      piece = text.substr(at, length);
      used = length;
    } else {
      switch (c) {
        case '\n': escaped = "\\n"; break;
        case '\r': escaped = "\\r"; break;
        case '\t': escaped = "\\t"; break;
        default: escaped = fmt::format("\\x{:02x}", c);
      }
      piece = escaped;
    }
    // The limit counts output bytes: 0x1b is one byte of input but four as "\x1b". A piece goes in
    // whole or not at all.
    if (out.size() + piece.size() > max_bytes) break;
    out += piece;
    at += used;
  }
  // Input left over means the text was cut. This ending comes on top of max_bytes, hence the 32
  // spare bytes reserved above.
  if (at < text.size()) out += fmt::format("... ({} bytes)", text.size());
  return out;
}

std::string json_excerpt(const nlohmann::json& value, std::size_t max_bytes) {
  return text_excerpt(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), max_bytes);
}

}  // namespace halvora
