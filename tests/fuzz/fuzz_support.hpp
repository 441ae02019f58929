// What the fuzz targets share: silent logging, a property check that stops the run with a
// message (libFuzzer then keeps the input), and reading the input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "core/logging.hpp"

namespace halvora::fuzz {

// The code under test logs every refused input; at full speed that is only noise.
inline void silence_logging() {
  program_logger().set_level(spdlog::level::off);
  web_request_logger().set_level(spdlog::level::off);
  web_app_logger().set_level(spdlog::level::off);
}

[[noreturn]] inline void property_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, condition);
  std::abort();
}

inline std::string text_of(const uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace halvora::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::halvora::fuzz::property_failed(#condition, __FILE__, __LINE__))
