/*
 * Checks that parse_log_level() turns a level name into its spdlog level in any mix of case, with
 * a fallback instead of an error.
 */
#include <gtest/gtest.h>

#include "core/logging.hpp"

namespace halvora {
namespace {

TEST(LogLevel, NamesIgnoreCaseAndUnknownNamesMeanInfo) {
  // "verbose" is no known name and therefore ends up at info.
  const std::pair<const char*, spdlog::level::level_enum> cases[] = {
      {"debug", spdlog::level::debug},   {"DEBUG", spdlog::level::debug},
      {"Warning", spdlog::level::warn},  {"error", spdlog::level::err},
      {"CRITICAL", spdlog::level::critical}, {"info", spdlog::level::info},
      {"verbose", spdlog::level::info},  {"", spdlog::level::info},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(parse_log_level(name), level) << name;
}

}  // namespace
}  // namespace halvora
