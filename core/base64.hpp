// Base64 with the standard alphabet and "=" padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvora {

std::string base64_encode(std::string_view bytes);

// Lenient decoding: characters outside the alphabet are skipped and a complete padding
// sequence ends the data. nullopt when the data characters do not form whole groups
// (for example "abc" without padding, or a single character left over).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace halvora
