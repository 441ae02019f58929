#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/base64.hpp"

namespace halvora {
namespace {

TEST(Base64, EncodeWithPadding) {
  const std::pair<std::string, const char*> cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"s3cr3t", "czNjcjN0"},
      {"p\xC3\xA4ss", "cMOkc3M="},
      {std::string("\xFF\xFE\x00", 3), "//4A"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes);
  }
}

TEST(Base64, DecodeIsLenientButNeedsWholeGroups) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"czNj\ncjN0", "s3cr3t"},        // characters outside the alphabet are skipped
      {"c!zN j*cjN0", "s3cr3t"},
      {"YQ==trailing", "a"},          // complete padding ends the data
      {"YWI=YQ==", "ab"},
      {"Y=Q==", "a"},                 // "=" after fewer than two data characters is ignored
      {"====YQ==", "a"},
      {"YW=IYWI=", std::nullopt},     // a data character starts the padding count afresh
      {"", ""},
      {"abc", std::nullopt},          // three letters do not form a group
      {"YQ", std::nullopt},
      {"YQ=", std::nullopt},
      {"a", std::nullopt},
      {"YWJjZ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(base64_decode(text), expected) << text;
}

}  // namespace
}  // namespace halvora
