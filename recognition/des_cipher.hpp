// DES in ECB mode without padding, for the encrypted form of the tone-set file: the text is
// extended to a multiple of 8 bytes before encryption and the key is 8 bytes long.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace halvora {

inline constexpr std::size_t DES_BLOCK_SIZE = 8;

// A key that is not 8 bytes, a length that is not a multiple of 8, or a failure of the
// cipher library.
struct DesError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Both take and return raw bytes. Throw DesError.
std::string des_ecb_encrypt(std::string_view bytes, std::string_view key);
std::string des_ecb_decrypt(std::string_view bytes, std::string_view key);

}  // namespace halvora
