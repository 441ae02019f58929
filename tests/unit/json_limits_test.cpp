// The bounds on JSON from outside (nesting depth, number of values) and the excerpt that log
// lines show of outside text.
#include "core/json_limits.hpp"
#include "core/text_excerpt.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvora {
namespace {

// The outermost bracket is level 1, so nested(32) just fits the default depth and nested(33) does
// not.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The list itself counts as a value, so list_of(199'999, "{}") holds exactly the 200000 that the
// default bound allows.
std::string list_of(std::size_t count, const std::string& item) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + item;
  return text + "]";
}

TEST(JsonLimits, RefusesTextsBeyondEitherBoundBeforeBuildingThem) {
  struct Case {
    const char* what;
    std::string text;
    // Depth comes first, then the number of values; {} takes the defaults of 32 and 200000.
    JsonBounds bounds;
    std::string refusal;  // empty: accepted
  };
  // In the case with every kind of value, eight elements and the array around them make 9. The
  // small object makes 4: the outer object, 1, the inner object and 2.
  const Case cases[] = {
      {"a scalar", "7", {}, ""},
      {"32 levels", nested(32), {}, ""},
      {"33 levels", nested(33), {}, "nests deeper than 32 levels"},
      {"deep inside an object", R"({"a":)" + nested(40) + "}", {}, "nests deeper than 32 levels"},
      {"a million levels", R"({"x":)" + nested(1'000'000) + "}", {}, "nests deeper than 32 levels"},
      {"two levels allowed", "[[1]]", {2, 10}, ""},
      {"three levels of two", "[[[1]]]", {2, 10}, "nests deeper than 2 levels"},
      {"every kind of value counts", R"([null,true,1,-1,1.5,"s",{},[]])", {32, 9}, ""},
      {"one value too many", R"([null,true,1,-1,1.5,"s",{},[]])", {32, 8}, "holds more than 8 values"},
      {"keys are not counted, their values are", R"({"a":1,"b":{"c":2}})", {32, 4}, ""},
      {"members of an object", R"({"a":1,"b":{"c":2}})", {32, 3}, "holds more than 3 values"},
      {"200000 values", list_of(199'999, "{}"), {}, ""},
      {"a million empty objects", list_of(1'000'000, "{}"), {}, "holds more than 200000 values"},
      {"not closed", R"({"a": 1)", {}, "parse error"},
      {"text after the value", "{} x", {}, "parse error"},
      {"empty", "", {}, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The three entry points must agree on each text: json_refusal gives the reason,
    // parse_json_bounded gives no value, and the throwing form carries the same reason.
    const std::optional<std::string> refusal = json_refusal(c.text, c.bounds);
    const std::optional<nlohmann::json> parsed = parse_json_bounded(c.text, c.bounds);
    if (c.refusal.empty()) {
      EXPECT_FALSE(refusal) << *refusal;
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, nlohmann::json::parse(c.text));
    } else {
      ASSERT_TRUE(refusal);
      // Only part of the message is compared, because a parse error goes on with the parser's own
      // details.
      EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
      EXPECT_FALSE(parsed);
      try {
        parse_json_bounded_or_throw(c.text, c.bounds);
        ADD_FAILURE() << "accepted";
      } catch (const JsonRefused& e) {
        EXPECT_EQ(e.what(), *refusal);
      }
    }
  }
}

TEST(JsonLimits, KeepsTheOrderOfAnOrderedDocumentAndQuotesBadTextOnlyInPart) {
  const auto ordered = parse_json_bounded<nlohmann::ordered_json>(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered);
  // A plain nlohmann::json sorts its keys and would have "a" first.
  EXPECT_EQ(ordered->begin().key(), "z");
  // The parser's message quotes the text it read; the refusal holds an excerpt of it.
  const std::optional<std::string> refusal = json_refusal("\"" + std::string(100'000, 'a'));
  ASSERT_TRUE(refusal);
  EXPECT_LE(refusal->size(), EXCERPT_BYTES + 32);
}

TEST(TextExcerpt, ShortPrintableAndEscapedOrCutWithTheWholeSize) {
  // max bounds the escaped text without the size note, which gives the size of the original. A cut
  // never splits a character or an escape: with max 10, nine letters and a two-byte character make
  // 11, so only the nine stay; with max 9, four \n escapes take 8 bytes and a fifth would not fit.
  const struct {
    std::string text;
    std::size_t max;
    std::string excerpt;
  } cases[] = {
      {"", 300, ""},
      {"Station 1 All Call", 300, "Station 1 All Call"},
      {"L\xc3\xb6schzug \xe2\x82\xac", 300, "L\xc3\xb6schzug \xe2\x82\xac"},
      {"one\ntwo\r\tthree", 300, "one\\ntwo\\r\\tthree"},
      {"\x1b[31mred\x7f", 300, "\\x1b[31mred\\x7f"},
      {std::string("a\0b", 3), 300, "a\\x00b"},
      {"bad \xff\xc3 utf-8 \xe2\x82", 300, "bad \\xff\\xc3 utf-8 \\xe2\\x82"},
      {std::string(1000, 'a'), 300, std::string(300, 'a') + "... (1000 bytes)"},
      {std::string(9, 'a') + "\xc3\xb6", 10, std::string(9, 'a') + "... (11 bytes)"},
      {std::string(20, '\n'), 9, "\\n\\n\\n\\n... (20 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_excerpt(c.text, c.max), c.excerpt);
  }
  EXPECT_EQ(json_excerpt(nlohmann::json{{"a", "x\ny"}}), R"({"a":"x\ny"})");
  // 1000 pairs of braces, 999 commas and two brackets make 3001 bytes; the first ten end after the
  // third comma.
  EXPECT_EQ(json_excerpt(nlohmann::json::parse(list_of(1000, "{}")), 10), "[{},{},{},... (3001 bytes)");
}

}  // namespace
}  // namespace halvora
