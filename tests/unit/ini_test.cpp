/*
 * Pins down how IniDocument parses, reads, edits and writes configuration text. Most tests hand a
 * string to parse and then look at the result through raw, which gives the stored text, or through
 * get and the typed getters, which expand %(name)s references first. Syntax errors, missing
 * entries and unreadable values have separate exception types, and the _or getters replace the
 * last two with a fallback. The write tests close the loop by parsing what serialise produced.
 * Only the load and save test works on a file, inside a temporary directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/ini.hpp"
#include "support/test_files.hpp"

namespace halvora {
namespace {

TEST(IniParse, EntriesCommentsAndContinuationLines) {
  struct Case {
    const char* text;
    const char* section;
    const char* key;
    const char* value;
  };
  // The first = or : splits an entry, so later ones belong to the value. A line continues a value
  // only if it is indented deeper than its key: two keys with the same indent stay separate, while
  // an indented [t] is value text. Blank lines survive inside a continued value but are dropped at
  // its end. DEFAULT supplies keys the section lacks, wherever it stands in the text.
  const Case cases[] = {
      {"[s]\na = 1\n", "s", "a", "1"},
      {"[s]\na: 1", "s", "a", "1"},
      {"[s]\na = b:c", "s", "a", "b:c"},
      {"[s]\na: b=c", "s", "a", "b=c"},
      {"[s]\nMixed_Case = v", "s", "MIXED_case", "v"},
      {"[s]\n  a  =   spaced out  \n", "s", "a", "spaced out"},
      {"[s]\na = x ; not a comment # nor this", "s", "a", "x ; not a comment # nor this"},
      {"# c\n; c\n[s]\n  # indented comment\na = 1", "s", "a", "1"},
      {"[s]\na =", "s", "a", ""},
      {"[s]\na = x\n  y\n\tz", "s", "a", "x\ny\nz"},
      {"[s]\na = x\n  y\n\n  z\n", "s", "a", "x\ny\n\nz"},
      {"[s]\na = x\n  y\n\n \n[t]\nb = 1", "s", "a", "x\ny"},
      {"[s]\na = x\n  # a comment, not part of the value\n  y", "s", "a", "x\ny"},
      {"[s]\na = x\n\nb = y", "s", "a", "x"},
      {"[s]\na = x\n  [t]", "s", "a", "x\n[t]"},
      {"[s]\n  a = 1\n  b = 2", "s", "b", "2"},
      {"[s]\r\na = 1\r\nb = 2\r\n", "s", "b", "2"},
      {"\xEF\xBB\xBF[s]\na = 1", "s", "a", "1"},
      {"[s]\na = h\xC3\xA9llo", "s", "a", "h\xC3\xA9llo"},
      {"[s]\na = %(b)s", "s", "a", "%(b)s"},
      {"[DEFAULT]\nd = 1\n[s]\na = 2", "s", "d", "1"},
      {"[s]\nd = own\n[DEFAULT]\nd = 1", "s", "d", "own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto doc = IniDocument::parse(c.text);
    // raw returns an optional, so an entry with nothing after the = must give an empty string and
    // not nullopt.
    EXPECT_EQ(doc.raw(c.section, c.key), std::optional<std::string>(c.value));
  }
}

TEST(IniParse, StrictModeAndSyntaxErrorsNameTheLine) {
  const std::pair<const char*, int> cases[] = {
      {"[s]\n[s]", 2},
      {"[s]\na = 1\nb = 2\n[t]\n[s]", 5},
      {"[DEFAULT]\n[DEFAULT]", 2},
      {"[s]\na = 1\nA = 2", 3},
      {"[DEFAULT]\nd = 1\nd: 2", 3},
      {"a = 1\n[s]", 1},
      {"\n# comment\nstray\n[s]", 3},
      {"[s]\njust words", 2},
      {"[s]\n[]", 2},
      {"[s]\n= v", 2},
      {"[s]\n : v", 2},
      {"[s]\na = 1\nb = \xFF", 3},
      {"[s]\ra = 1\r\nb = \xFF", 3},
      {"\xFF", 1},
      {"[s]\na = \xC0\xAF", 2},        // overlong form
      {"[s]\na = \xED\xA0\x80", 2},    // surrogate
      {"\xEF\xBB\xBF\xEF\xBB\xBF[s]", 1},  // only one byte-order mark is dropped
  };
  for (const auto& [text, line] : cases) {
    SCOPED_TRACE(text);
    try {
      IniDocument::parse(text, "x.cfg");
      ADD_FAILURE() << "parsed";
    } catch (const IniSyntaxError& e) {
      EXPECT_EQ(e.line_number, line);
      EXPECT_NE(std::string(e.what()).find("x.cfg, line " + std::to_string(line) + ":"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(IniRead, PercentExpansion) {
  // An expanded value is not scanned again: refpct takes in 100% from pct without tripping over
  // its single percent sign, and esc ends as the literal text %(name)s. A reference may point to a
  // later key or into DEFAULT, and may stand on a continuation line.
  const auto doc = IniDocument::parse(
      "[DEFAULT]\n"
      "home = /srv\n"
      "[s]\n"
      "pct = 100%%\n"
      "ref = %(name)s here\n"
      "name = world\n"
      "upper = %(NAME)s\n"
      "def = %(home)s/x\n"
      "chain = %(ref)s!\n"
      "esc = %%(name)s\n"
      "multi = a\n"
      "  %(name)s\n"
      "refpct = %(pct)s\n"
      "bad1 = 100%\n"
      "bad2 = %x\n"
      "bad3 = %(name)\n"
      "bad4 = %(nobody)s\n"
      "bad5 = ok %(bad1)s\n"
      "bad6 = %()s\n"
      "self = %(self)s\n");
  // nullopt marks a value that get must refuse. bad5 is well formed itself but fails through the
  // value it refers to, and self ends in an error instead of recursing without end.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"pct", "100%"},          {"ref", "world here"},  {"upper", "world"},
      {"def", "/srv/x"},        {"chain", "world here!"}, {"esc", "%(name)s"},
      {"multi", "a\nworld"},    {"refpct", "100%"},     {"bad1", std::nullopt},
      {"bad2", std::nullopt},   {"bad3", std::nullopt}, {"bad4", std::nullopt},
      {"bad5", std::nullopt},   {"bad6", std::nullopt}, {"self", std::nullopt},
  };
  for (const auto& [key, expected] : cases) {
    SCOPED_TRACE(key);
    if (expected) {
      EXPECT_EQ(doc.get("s", key), *expected);
    } else {
      EXPECT_THROW(doc.get("s", key), IniValueError);
      EXPECT_EQ(doc.get_or("s", key, "fallback"), "fallback");
    }
  }
}

TEST(IniRead, ReferencesExpandAtMostTenLevelsDeep) {
  // k0 -> k1 -> ... -> k{n} = end: n values hold a reference.
  const auto chain = [](int n) {
    std::string text = "[s]\n";
    for (int i = 0; i < n; ++i)
      text += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s\n";
    text += "k" + std::to_string(n) + " = end\n";
    return IniDocument::parse(text);
  };
  // chain(10) makes k0 to k9 references and k10 the end, which is exactly ten levels; chain(11)
  // adds one more and is refused.
  EXPECT_EQ(chain(10).get("s", "k0"), "end");
  EXPECT_THROW(chain(11).get("s", "k0"), IniValueError);
}

TEST(IniRead, ExpansionLengthIsBounded) {
  // k{i} refers to k{i+1} `fan` times: k0 expands to fan^9 copies of "end".
  const auto fan_out = [](int fan) {
    std::string text = "[s]\n";
    // Nine levels of reference stay within the ten that the depth limit allows, so a refusal here
    // comes from the length bound alone.
    for (int i = 0; i < 9; ++i) {
      text += "k" + std::to_string(i) + " = ";
      for (int j = 0; j < fan; ++j) text += "%(k" + std::to_string(i + 1) + ")s";
      text += "\n";
    }
    return IniDocument::parse(text + "k9 = end\n");
  };
  // 4^9 is 2^18 copies of the three bytes of "end".
  EXPECT_EQ(fan_out(4).get("s", "k0").size(), 3u << 18);  // 768 KiB: still read
  // 16^9 copies would be 200 GB from a file of 1.6 KB.
  EXPECT_THROW(fan_out(16).get("s", "k0"), IniValueError);
  EXPECT_EQ(fan_out(16).get_or("s", "k0", "fallback"), "fallback");
}

TEST(IniRead, MissingIsDistinctFromUnreadable) {
  const auto doc = IniDocument::parse("[s]\nbad = 5%\nword = five\n");
  EXPECT_THROW(doc.get("s", "absent"), IniMissingError);
  // An absent section is reported like an absent key, although a key called bad exists in [s].
  EXPECT_THROW(doc.get("nosection", "bad"), IniMissingError);
  EXPECT_THROW(doc.get_int("s", "absent"), IniMissingError);
  EXPECT_THROW(doc.get("s", "bad"), IniValueError);
  EXPECT_THROW(doc.get_int("s", "word"), IniValueError);
  // The fallback covers both kinds of failure, the absent key and the word that is no number.
  EXPECT_EQ(doc.get_int_or("s", "absent", 7), 7);
  EXPECT_EQ(doc.get_int_or("s", "word", 7), 7);
}

TEST(IniRead, TypedValues) {
  struct Case {
    const char* text;
    std::optional<long long> integer;
    std::optional<double> decimal;
    std::optional<bool> truth;
  };
  // nullopt means that the typed read must throw. 587.0 is not cut down to an integer, 1 and 0 are
  // the numbers here that also read as truth values, and empty text is refused by all three
  // getters.
  const Case cases[] = {
      {"587", 587, 587.0, std::nullopt},
      {"587.0", std::nullopt, 587.0, std::nullopt},
      {"-3", -3, -3.0, std::nullopt},
      {"1", 1, 1.0, true},
      {"0", 0, 0.0, false},
      {"1e-3", std::nullopt, 0.001, std::nullopt},
      {"YES", std::nullopt, std::nullopt, true},
      {"On", std::nullopt, std::nullopt, true},
      {"TRUE", std::nullopt, std::nullopt, true},
      {"no", std::nullopt, std::nullopt, false},
      {"Off", std::nullopt, std::nullopt, false},
      {"False", std::nullopt, std::nullopt, false},
      {"maybe", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"%(n)s", 42, 42.0, std::nullopt},  // typed reads see the expanded value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto doc = IniDocument::parse(std::string("[s]\nn = 42\nv = ") + c.text);
    if (c.integer) EXPECT_EQ(doc.get_int("s", "v"), *c.integer);
    else EXPECT_THROW(doc.get_int("s", "v"), IniValueError);
    // EXPECT_EQ compares doubles exactly, so 1e-3 has to parse to the very double that the literal
    // 0.001 gives.
    if (c.decimal) EXPECT_EQ(doc.get_double("s", "v"), *c.decimal);
    else EXPECT_THROW(doc.get_double("s", "v"), IniValueError);
    if (c.truth) EXPECT_EQ(doc.get_bool("s", "v"), *c.truth);
    else EXPECT_THROW(doc.get_bool("s", "v"), IniValueError);
  }
}

TEST(IniDocument, SectionsAndKeysKeepTheirOrder) {
  auto doc = IniDocument::parse("[b]\nz = 1\nY = 2\n[a]\n[DEFAULT]\nq = 1\n");
  EXPECT_EQ(doc.sections(), (std::vector<std::string>{"b", "a"}));
  // DEFAULT is not listed as a section, yet keys() accepts its name. Section names are matched
  // with their case, so B is not b, while key names are not.
  EXPECT_FALSE(doc.has_section("DEFAULT"));
  EXPECT_FALSE(doc.has_section("B"));
  EXPECT_EQ(doc.keys("DEFAULT"), std::vector<std::string>{"q"});
  // has_key also sees what DEFAULT supplies, whereas keys("b") below lists only the section's own
  // keys and leaves out q.
  EXPECT_TRUE(doc.has_key("a", "Q"));
  EXPECT_THROW(doc.keys("c"), IniMissingError);

  doc.set("b", "X", "3");
  // Setting an existing key keeps its place; a new one goes to the end, under its lower-case name.
  doc.set("b", "z", "changed");
  EXPECT_EQ(doc.keys("b"), (std::vector<std::string>{"z", "y", "x"}));
  EXPECT_TRUE(doc.remove_key("b", "Y"));
  EXPECT_FALSE(doc.remove_key("b", "y"));
  doc.add_section("c");
  EXPECT_THROW(doc.add_section("c"), IniError);
  EXPECT_THROW(doc.add_section("DEFAULT"), IniError);
  EXPECT_TRUE(doc.remove_section("a"));
  EXPECT_EQ(doc.sections(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(doc.keys("b"), (std::vector<std::string>{"z", "x"}));
}

TEST(IniWrite, LayoutIsExact) {
  auto doc = IniDocument::parse(
      "; a comment that does not survive\n"
      "[s]\n"
      "B = 2\n"
      "a = 1\n"
      "[DEFAULT]\n"
      "d = x\n");
  doc.set("s", "a", "one");
  doc.set("s", "New", "line1\nline2\n\nline4");
  doc.set("s", "empty", "");
  doc.add_section("t");
  doc.set("t", "k", "50%% of %(d)s");
  // DEFAULT comes first although the input had it last, and a blank line follows each section, the
  // last one included. Continuation lines start with a tab, so the empty third line of new is
  // written as a lone tab. The entry without a value keeps the space after its =.
  const std::string expected =
      "[DEFAULT]\n"
      "d = x\n"
      "\n"
      "[s]\n"
      "b = 2\n"
      "a = one\n"
      "new = line1\n"
      "\tline2\n"
      "\t\n"
      "\tline4\n"
      "empty = \n"
      "\n"
      "[t]\n"
      "k = 50%% of %(d)s\n"
      "\n";
  EXPECT_EQ(doc.serialise(), expected);

  // What the writer emits reads back to the same values.
  const auto again = IniDocument::parse(doc.serialise());
  EXPECT_EQ(again.raw("s", "new"), "line1\nline2\n\nline4");
  EXPECT_EQ(again.raw("s", "empty"), "");
  EXPECT_EQ(again.get("t", "k"), "50% of x");
  EXPECT_EQ(again.serialise(), expected);

  // An empty DEFAULT is not written.
  EXPECT_EQ(IniDocument::parse("[DEFAULT]\n[s]\na = 1").serialise(), "[s]\na = 1\n\n");
}

TEST(IniWrite, SetRefusesAStrayPercent) {
  // Each % must begin either %% or %(name)s. In %%% the first two pair up and leave one over. The
  // name is not looked up: %(a)s is accepted although [s] has no key a.
  const std::pair<const char*, bool> cases[] = {
      {"100%", false},   {"%", false},      {"%%%", false},        {"%(a)", false},
      {"%()s", false},   {"a % b", false},  {"%(a)s %", false},    {"%%", true},
      {"%(a)s", true},   {"%%(a)s", true},  {"50%% of %(a)s", true}, {"", true},
  };
  for (const auto& [value, accepted] : cases) {
    SCOPED_TRACE(value);
    auto doc = IniDocument::parse("[s]\nk = old\n");
    if (accepted) {
      doc.set("s", "k", value);
      EXPECT_EQ(doc.raw("s", "k"), value);
    } else {
      EXPECT_THROW(doc.set("s", "k", value), IniValueError);
      // The check comes before the change, so a refused value leaves the old one in place.
      EXPECT_EQ(doc.raw("s", "k"), "old");
    }
  }
  auto doc = IniDocument::parse("[s]\n");
  EXPECT_THROW(doc.set("missing", "k", "v"), IniMissingError);
  // DEFAULT can be written to without having been added, unlike the missing section above.
  doc.set("DEFAULT", "k", "v");
  EXPECT_EQ(doc.get("s", "k"), "v");
}

// Text from outside (a served pager-group name, a posted field) cannot change the file's
// structure: whatever line ends it holds, it reads back as the one value it was, and names that
// would not read back as themselves are refused.
TEST(IniWrite, NoValueOrNameAddsStructure) {
  const char* const values[] = {
      "Station 1\r[Tone1]\ratone = 800",
      "Station 1\r\n[Tone1]\r\nmp3_emails = x@y",
      "a\n[s]\nk = 1",
      "\r\rcommand = rm",
  };
  for (const char* value : values) {
    SCOPED_TRACE(value);
    auto doc = IniDocument::parse("[s]\nk = old\n");
    doc.set("s", "description", value);
    const auto again = IniDocument::parse(doc.serialise());
    EXPECT_EQ(again.sections(), std::vector<std::string>{"s"});
    EXPECT_EQ(again.keys("s"), (std::vector<std::string>{"k", "description"}));
    EXPECT_EQ(again.raw("s", "k"), "old");
    // Each line of the value is still in it, in order.
    std::string lines = value;
    // Brings the expected text to plain \n ends: first the \r of each \r\n is erased, then each
    // remaining \r becomes \n. Doing the second step first would turn one \r\n into two line ends.
    for (std::size_t p; (p = lines.find("\r\n")) != std::string::npos;) lines.erase(p, 1);
    std::replace(lines.begin(), lines.end(), '\r', '\n');
    EXPECT_EQ(again.raw("s", "description"), lines);
  }

  auto doc = IniDocument::parse("[s]\n");
  // Written out, these keys would read back as something else: a=b would split at the =, #k and ;k
  // would be comments, [k would look like a header, and outer spaces would be lost.
  for (const char* key : {"", " k", "k ", "a=b", "a:b", "a\nb", "a\rb", "#k", ";k", "[k"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(doc.set("s", key, "v"), IniValueError);
  }
  EXPECT_THROW(doc.set("s", "k", "\xff"), IniValueError);
  for (const char* name : {"", "a\nb", "a\r[b]", "DEFAULT"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(doc.add_section(name), IniError);
  }
  // The refusals above must leave nothing behind, neither a key nor a half-made section.
  EXPECT_EQ(doc.serialise(), "[s]\n\n");
}

TEST(IniFile, LoadAndSave) {
  const test::TempDir dir("ini");
  const std::string path = dir.file("tones.cfg");

  // Nothing has been written at this path yet; a missing file is an error, not an empty document.
  EXPECT_THROW(IniDocument::load(path), IniError);

  test::write_file(path, "[s]\r\nKey = v\r\nbroken\r\n");
  try {
    IniDocument::load(path);
    ADD_FAILURE() << "loaded";
  } catch (const IniSyntaxError& e) {
    EXPECT_NE(std::string(e.what()).find(path + ", line 3:"), std::string::npos) << e.what();
  }

  test::write_file(path, "[s]\r\nKey = v\r\n");
  auto doc = IniDocument::load(path);
  doc.set("s", "other", "w");
  doc.save(path);
  // Saving rewrites the file in the writer's own layout, so the \r\n ends and the capital in Key
  // are not kept.
  EXPECT_EQ(test::read_file(path), "[s]\nkey = v\nother = w\n\n");
}

}  // namespace
}  // namespace halvora
