/*
 * Pins how numbers become text and how text becomes numbers: formatting must give the shortest
 * text that reads back as the same double, and parsing gives no value unless the whole text
 * converts.
 */
#include <gtest/gtest.h>

#include "core/number_text.hpp"

namespace halvora {
namespace {

TEST(FormatDecimal, ShortestFormThatReadsBack) {
  // Plain notation runs from 0.0001 up to just below 1e16, always with a decimal point; 1e-05 and
  // 1e16 lie outside it and take an exponent of at least two digits.
  const std::pair<double, const char*> cases[] = {
      {14.0, "14.0"},           {0.0033, "0.0033"},      {-1.5, "-1.5"},
      {0.0, "0.0"},             {-16.0, "-16.0"},        {0.1, "0.1"},
      {1e-05, "1e-05"},         {0.0001, "0.0001"},      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},    {123456789012345.6, "123456789012345.6"},
      {1734185123.4567893, "1734185123.4567893"},        {1043.7347560975609, "1043.7347560975609"},
      {9999999999999998.0, "9999999999999998.0"},        {2.5e-07, "2.5e-07"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_decimal(value), text);
}

TEST(ParseNumbers, WholeTextMustConvert) {
  EXPECT_EQ(parse_integer("587"), 587);
  EXPECT_EQ(parse_integer("-3"), -3);
  EXPECT_EQ(parse_integer("+3"), 3);
  // One leading sign is allowed, but digits must follow it.
  for (const char* bad : {"587.0", "", "+", "12a", "0x10", "+-1", "1e3"})
    EXPECT_FALSE(parse_integer(bad).has_value()) << bad;

  EXPECT_EQ(parse_decimal("14"), 14.0);
  EXPECT_EQ(parse_decimal("1e-3"), 0.001);
  EXPECT_EQ(parse_decimal("-.5"), -0.5);
  EXPECT_EQ(parse_decimal("+2.5E2"), 250.0);
  for (const char* bad : {"", "abc", "1.2.3", "0x1p3", "1,5", "+-1"})
    EXPECT_FALSE(parse_decimal(bad).has_value()) << bad;
}

}  // namespace
}  // namespace halvora
