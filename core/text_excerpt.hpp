// What a log line shows of text that came from outside (a server's reply, a value or an error
// message quoting one): a short, single-line excerpt, so that no reply, however large or odd,
// makes a log line longer than a few hundred bytes or breaks it into several.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvora {

inline constexpr std::size_t EXCERPT_BYTES = 300;

// The text with control characters and bytes that are not UTF-8 written as escapes ("\n",
// "\x1b"), at most `max_bytes` bytes of it, cut between characters. A text that had to be cut
// ends in "... (N bytes)", N its whole size; a short, printable text comes back as it is.
std::string text_excerpt(std::string_view text, std::size_t max_bytes = EXCERPT_BYTES);

// The same for a JSON value, written compactly (the size is that of its compact text).
std::string json_excerpt(const nlohmann::json& value, std::size_t max_bytes = EXCERPT_BYTES);

}  // namespace halvora
