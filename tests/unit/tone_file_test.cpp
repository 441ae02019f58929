// The tone-set file "tones.cfg": one record per section, its pattern, and the re-read that
// rebuilds the tone table from the local file.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ini.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "recognition/tone_file.hpp"
#include "support/test_files.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using test::TempDir;
using test::write_file;

// The parentheses pick the count-and-value constructor, so repeat(800, 32) is 32 slots of 800.
// Braces would ask for a list of two elements instead.
std::vector<double> repeat(double value, int count) { return std::vector<double>(count, value); }

// Joins the parts in the order given, so an expected pattern reads as A slots, then gap slots,
// then B slots.
std::vector<double> concat(std::initializer_list<std::vector<double>> parts) {
  std::vector<double> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Every test writes its log to a folder of its own at DEBUG and reads it back.
class ToneLogTest : public ::testing::Test {
 protected:
  // gtest makes a new fixture object for each test, so the log starts empty and every count below
  // covers one test's work. The rate set here equals the default of ToneSetRecord::build(), and
  // block sizes in the expected patterns rest on it.
  void SetUp() override {
    setup_logging_in(dir_.file("logs"), "DEBUG");
    update_settings([](Settings& s) { s.audio_sample_rate = 11025; });
  }

  std::string log() const { return dir_.file("logs/Halvora.log"); }
  // Lines of tone_file.cpp at `level` whose message matches `message` (a regular expression)
  // in full.
  int count_log(const std::string& level, const std::string& message) const {
    // The message has to match in full, so callers escape dots, brackets and parentheses that are
    // meant literally, and end with ".*" when only the start of the line matters.
    return test::count_log_lines(log(), "tone_file.cpp", level, message);
  }
  // An ERROR line with `message` followed by the details of an error.
  bool logged_with_details(const std::string& message) const {
    // One non-empty line after the message is enough; an ERROR line standing alone does not count
    // as logged with details.
    const auto following = test::log_lines_after(log(), "tone_file.cpp", "ERROR", message);
    return std::any_of(following.begin(), following.end(),
                       [](const std::string& l) { return !l.empty(); });
  }

  // Being a member of the base class, the folder outlives the members of the derived fixtures, and
  // each test gets its own.
  TempDir dir_{"tones"};
};

// ---- one record -------------------------------------------------------------------------

class ToneSetRecord : public ToneLogTest {
 protected:
  // Parses a document of just this one section and builds its set through the throwing entry
  // point, build_tone_set(). Tests of the fault texts call read_tone_set() instead, which returns
  // a reading rather than throwing.
  ToneSet build(const std::string& section, const std::string& body, int rate = 11025) {
    const IniDocument doc = IniDocument::parse("[" + section + "]\n" + body);
    return build_tone_set(doc, section, rate);
  }
};

// Only the two required frequencies are given, so each other value checked here is what a station
// gets when its owner leaves the key out.
TEST_F(ToneSetRecord, MinimalAbSetTakesEveryDefault) {
  const ToneSet r = build("Tone1", "atone = 1000\nbtone = 1500\n");
  EXPECT_EQ(r.toneType, "abTone");
  EXPECT_EQ(r.description, "");
  EXPECT_EQ(r.Atone, 1000);
  EXPECT_EQ(r.Btone, 1500);
  EXPECT_EQ(r.AtoneLength, 0.6);
  EXPECT_EQ(r.gapLength, 0);
  EXPECT_EQ(r.BtoneLength, 0.6);
  EXPECT_EQ(r.toneTolerance, 0.02);
  EXPECT_EQ(r.ignoreAfter, 5);
  EXPECT_EQ(r.recordSeconds, 15);
  EXPECT_EQ(r.releaseTime, 0);
  EXPECT_EQ(r.recordDelay, 0);
  EXPECT_EQ(r.playbackDuringRecord, 0);
  EXPECT_EQ(r.emailSubject, "[d] Page Received at [t]");
  EXPECT_EQ(r.emailBody, "[d] Page Received at [t]");
  EXPECT_EQ(r.textEmailSend, "before record");
  EXPECT_EQ(r.excludeFrom, "00:00");
  EXPECT_EQ(r.excludeTo, "00:00");
  EXPECT_EQ(r.mp3Emails, "");
  EXPECT_TRUE(r.Active);
  // A block is 2048 / 11025 = 0.186 s, so the default 0.6 s spans 3.23 blocks and gives 3 slots
  // for each tone.
  EXPECT_EQ(r.toneArray, (std::vector<double>{1000, 1000, 1000, 1500, 1500, 1500}));
  EXPECT_EQ(count_log("DEBUG", "ToneArray generation using 0\\.186s per chunk \\(2048 samples\\) "
                               "for 11025Hz sample rate"),
            1);
}

// "long" anywhere in the section name, in either case, wins over tone_type: "Belong Street" and
// "NorthLONG" are both long tones. The five-tone spellings are matched with their case:
// "FiveTone2" and "fivetone" count, while "FIVETONE1" and "FiveTone" fall through to an A/B set.
TEST_F(ToneSetRecord, SectionNameAndToneTypeDecideTheKind) {
  const struct {
    const char* section;
    const char* body;
    const char* type;
  } cases[] = {
      {"Station", "tone_type = fivetone\ncode = 12345\n", "fivetone"},
      {"FiveTone2", "code = 12345\n", "fivetone"},
      {"FIVETONE1", "atone = 1000\nbtone = 1500\n", "abTone"},
      {"Tone3", "tone_type = FiveTone\natone = 1000\nbtone = 1500\n", "abTone"},
      {"Belong Street", "longtone = 800\n", "longTone"},
      {"NorthLONG", "tone_type = fivetone\nlongtone = 800\n", "longTone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    EXPECT_EQ(build(c.section, c.body).toneType, c.type);
  }
}

// The A/B keys are given on purpose, to show that a five-tone set ignores them: the frequency
// stays 0 and the pattern consists of 0.001 Hz slots, not of 1000 and 1500.
TEST_F(ToneSetRecord, FiveToneRecordHasCodeAndAnUnusedPattern) {
  const ToneSet r = build("Station", "description = Station 7\ntone_type = fivetone\n"
                                     "code = 12345\natone = 1000\nbtone = 1500\n");
  EXPECT_EQ(r.code, "12345");
  EXPECT_EQ(r.Atone, 0);  // A/B keys of a five-tone section are not read
  EXPECT_EQ(r.toneArray, repeat(0.001, 43));
  EXPECT_EQ(count_log("INFO", "Five-tone set 'Station 7' configured with code: 12345"), 1);
}

// A required key fails the build in the same way whether it is absent, not a number or refers to a
// name that does not resolve. "Northlong" has both A/B keys and still throws, because its name
// makes it a long tone, which needs longtone. The code 1234A passes, since A to F are valid
// digits.
TEST_F(ToneSetRecord, RequiredKeysOfTheKind) {
  EXPECT_THROW(build("Northlong", "atone = 1000\nbtone = 1500\n"), IniValueError);
  EXPECT_THROW(build("Tone1", "atone = 1000\n"), IniValueError);
  EXPECT_THROW(build("Tone1", "atone = 1000\nbtone = high\n"), IniValueError);
  EXPECT_THROW(build("Tone1", "atone = %(missing)s\nbtone = 1500\n"), IniValueError);
  EXPECT_THROW(build("FiveTone1", ""), IniValueError);
  EXPECT_NO_THROW(build("Longtone1", "longtone = 800\n"));
  EXPECT_NO_THROW(build("FiveTone1", "code = 1234A\n"));
}

// A value the station cannot use as written: a required one (or one missing) leaves the set out,
// an optional one takes its default; either way the set's fault names the key and the value.
TEST_F(ToneSetRecord, ValuesTheStationCannotUseAreNamedWithWhatItDoesInstead) {
  const struct {
    const char* section;
    const char* body;
    bool in_use;
    const char* fault;  // empty: no fault
  } cases[] = {
      {"Tone3", "atone = 8OO\nbtone = 1500\n", false,
       "Tone3 is not in use: atone '8OO' is not a number"},
      {"Tone3", "atone = 800\nbtone = -1500\n", false,
       "Tone3 is not in use: btone '-1500' is below 0 Hz"},
      {"Tone3", "atone = nan\nbtone = inf\n", false,
       "Tone3 is not in use: atone 'nan' is not a number; btone 'inf' is not a number"},
      {"Tone3", "atone = 800\nbtone =\n", false, "Tone3 is not in use: btone is missing"},
      {"Tone3", "atone = 8%0\nbtone = 1500\n", false,
       "Tone3 is not in use: atone '8%0' cannot be read (write a % sign as %%)"},
      {"Northlong", "atone = 1000\nbtone = 1500\n", false,
       "Northlong is not in use: longtone is missing"},
      {"Longtone1", "longtone = 1200 Hz\n", false,
       "Longtone1 is not in use: longtone '1200 Hz' is not a number"},
      {"FiveTone1", "code = 1234\n", false,
       "FiveTone1 is not in use: code '1234' is not a five-tone code (five of 0-9 and A-F)"},
      {"FiveTone1", "code = 1234o\n", false,
       "FiveTone1 is not in use: code '1234o' is not a five-tone code (five of 0-9 and A-F)"},
      {"FiveTone1", "", false, "FiveTone1 is not in use: code is missing"},
      {"Tone1", "atone = 8OO\nbtone = 1500\nrecord_seconds = 3O\n", false,
       "Tone1 is not in use: atone '8OO' is not a number; record_seconds '3O' is not a number, "
       "15 used"},
      // Optional values: the default, and the set stays in use.
      {"Tone1", "atone = 800\nbtone = 1500\nrecord_seconds = 3O\n", true,
       "Tone1: record_seconds '3O' is not a number, 15 used"},
      {"Tone1", "atone = 800\nbtone = 1500\natonelength = 1,0\nignore_after = x\n", true,
       "Tone1: atonelength '1,0' is not a number, 0.6 used; ignore_after 'x' is not a number, 5 "
       "used"},
      {"Tone1", "atone = 800\nbtone = 1500\nplayback_during_record = yes\n", true,
       "Tone1: playback_during_record 'yes' is not a whole number, 0 used"},
      {"Tone1", "atone = 800\nbtone = 1500\ndescription = 50% off\n", true,
       "Tone1: description '50% off' cannot be read (write a % sign as %%), no text used"},
      {"Longtone1", "longtone = 800\nlongtonelength = 6s\n", true,
       "Longtone1: longtonelength '6s' is not a number, 6 used"},
      // Values it takes: 0 Hz (any frequency), numbers in any notation, empty optional numbers
      // (their defaults), limits applied.
      {"Tone1", "atone = 0\nbtone = 1.5e3\nrecord_seconds =\ntone_tolerance = 0.5\n", true, ""},
      {"FiveTone1", "code = 0A9F1\n", true, ""},
  };
  // The fault text is compared whole, which also fixes its form: faults are joined by "; ", and
  // one "is not in use" at the front covers the set. When a required value is bad, a bad optional
  // one is still reported, as in the case with atone '8OO' and record_seconds '3O'.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const IniDocument doc = IniDocument::parse("[" + std::string(c.section) + "]\n" + c.body);
    const ToneSetReading reading = read_tone_set(doc, c.section);
    EXPECT_EQ(reading.record.has_value(), c.in_use);
    EXPECT_EQ(reading.fault_text(), c.fault);
  }
  // The table above checks the message "15 used"; this checks that the record really holds that
  // 15.
  const IniDocument doc = IniDocument::parse("[Tone1]\natone = 800\nbtone = 1500\nrecord_seconds = 3O\n");
  EXPECT_EQ(read_tone_set(doc, "Tone1").record->recordSeconds, 15);
}

// Readable numbers outside a range move to its nearest limit, while unreadable ones take the
// default: atonelength 5 becomes 4 and 0.1 becomes 0.2, but "long" becomes 0.6. So record_seconds
// = 0 gives 1, not 15. ignore_after has a lower limit of 5 and takes 30 as written, and a
// gaplength of 30 is kept too.
TEST_F(ToneSetRecord, ValuesAreLimitedAndUnreadableOnesTakeDefaults) {
  const struct {
    const char* section;
    const char* line;
    double ToneSet::*field;
    double expected;
  } cases[] = {
      {"Tone1", "atonelength = 5", &ToneSet::AtoneLength, 4},
      {"Tone1", "atonelength = 0.1", &ToneSet::AtoneLength, 0.2},
      {"Tone1", "atonelength = long", &ToneSet::AtoneLength, 0.6},
      {"Tone1", "btonelength = 9", &ToneSet::BtoneLength, 4},
      {"Tone1", "gaplength = 30", &ToneSet::gapLength, 30},
      {"Longtone1", "longtonelength = 10", &ToneSet::longToneLength, 8},
      {"Longtone1", "longtonelength = 0.05", &ToneSet::longToneLength, 0.2},
      {"Tone1", "record_seconds = 500", &ToneSet::recordSeconds, 180},
      {"Tone1", "record_seconds = 0", &ToneSet::recordSeconds, 1},
      {"Tone1", "record_seconds = %(nowhere)s", &ToneSet::recordSeconds, 15},
      {"Tone1", "tone_tolerance = 0.5", &ToneSet::toneTolerance, 0.1},
      {"Tone1", "tone_tolerance = 0.001", &ToneSet::toneTolerance, 0.01},
      {"Tone1", "ignore_after = 2", &ToneSet::ignoreAfter, 5},
      {"Tone1", "ignore_after = 30", &ToneSet::ignoreAfter, 30},
      {"Tone1", "release_time = 20", &ToneSet::releaseTime, 15},
      {"Tone1", "release_time = -1", &ToneSet::releaseTime, 0},
      {"Tone1", "record_delay = 2.5", &ToneSet::recordDelay, 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Frequencies for both kinds follow the line under test, so one body serves the Tone1 and the
    // Longtone1 cases; the section name decides which of them are read.
    const ToneSet r =
        build(c.section, std::string(c.line) + "\natone = 1000\nbtone = 1500\nlongtone = 800\n");
    EXPECT_EQ(r.*(c.field), c.expected);
  }
}

TEST_F(ToneSetRecord, TextKeys) {
  // These two keys satisfy the required values of an A/B set, so each build below differs only in
  // its text keys.
  const std::string ab = "atone = 1000\nbtone = 1500\n";
  // An empty subject gives the default, an empty body stays empty.
  ToneSet r = build("Tone1", ab + "email_subject =\nemail_body =\n");
  EXPECT_EQ(r.emailSubject, "[d] Page Received at [t]");
  EXPECT_EQ(r.emailBody, "");

  // The two ends of the window count only as a pair. If one is missing or cannot be read, both go
  // back to 00:00, so a lone 22:00 is dropped. An empty value counts as present: it becomes 00:00
  // and the other end, 06:00, is kept.
  const struct {
    const char* lines;
    const char* from;
    const char* to;
  } windows[] = {
      {"exclude_from = 22:00\nexclude_to = 06:00\n", "22:00", "06:00"},
      {"exclude_from = 22:00\n", "00:00", "00:00"},
      {"exclude_from = 22:00\nexclude_to = %(bad)s\n", "00:00", "00:00"},
      {"exclude_from =\nexclude_to = 06:00\n", "00:00", "06:00"},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.lines);
    r = build("Tone1", ab + w.lines);
    EXPECT_EQ(r.excludeFrom, w.from);
    EXPECT_EQ(r.excludeTo, w.to);
  }

  const struct {
    const char* lines;
    const char* mp3;
  } mails[] = {
      {"mp3_emails = None\namr_emails = a@x.org\n", ",a@x.org"},
      {"mp3_emails = m@x.org\namr_emails = a@x.org\n", "m@x.org,a@x.org"},
      {"mp3_emails = m@x.org, n@x.org\namr_emails = None\n", "m@x.org, n@x.org"},
      {"mp3_emails = None\n", ""},
  };
  for (const auto& m : mails) {
    SCOPED_TRACE(m.lines);
    EXPECT_EQ(build("Tone1", ab + m.lines).mp3Emails, m.mp3);
  }

  // One build sets all of these keys, so a value stored in the wrong field shows up as a mismatch
  // here.
  r = build("Tone1", ab + "playback_during_record = 1\ntext_email_send = both\n"
                          "text_emails = t@x.org\nexclude_emails = e@x.org\n"
                          "alert_command = echo [d]\npost_email_command = echo done\n"
                          "cvn_subscriber_id = S9\ncode = 99999\n");
  EXPECT_EQ(r.playbackDuringRecord, 1);
  EXPECT_EQ(r.textEmailSend, "both");
  EXPECT_EQ(r.textEmails, "t@x.org");
  EXPECT_EQ(r.excludeEmails, "e@x.org");
  EXPECT_EQ(r.alertCommand, "echo [d]");
  EXPECT_EQ(r.postEmailCommand, "echo done");
  EXPECT_EQ(r.cvnSubscriberId, "S9");
  EXPECT_EQ(r.code, "");  // code belongs to five-tone sets only
}

TEST(ToneDescription, IsCleaned) {
  // With an id of 42, each " - 42" is cut out wherever it stands, so "A - 42 B - 42 - 7" becomes
  // "A B - 7"; an empty id removes nothing. Each listed punctuation character turns into one
  // underscore, and tab, carriage return and line feed turn into one space each, so "\r\n" leaves
  // two spaces. The characters # [ ] ' and = are kept.
  const struct {
    const char* text;
    const char* cvn_tone_id;
    const char* cleaned;
  } cases[] = {
      {"Engine 1: North/South", "", "Engine 1_ North_South"},
      {"Engine 1 - 42", "42", "Engine 1"},
      {"Engine 1 - 42", "", "Engine 1 - 42"},
      {"A - 42 B - 42 - 7", "42", "A B - 7"},
      {".!,;:$%^&*|()?/\\<>", "", "__________________"},
      {"Tab\there\r\nnew", "", "Tab here  new"},
      {"Medic #3 [west] 'x' = y", "", "Medic #3 [west] 'x' = y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_description(c.text, c.cvn_tone_id), c.cleaned) << c.text;
  }
}

TEST_F(ToneSetRecord, DescriptionIsReadAndCleaned) {
  // The id stands after the description in the section, yet its suffix is still removed, so the
  // cleaning does not depend on the order of the keys.
  const ToneSet r = build("Tone1", "description = Engine 1 - 42\ncvn_tone_id = 42\n"
                                   "atone = 1000\nbtone = 1500\n");
  EXPECT_EQ(r.description, "Engine 1");
  EXPECT_EQ(r.cvnToneId, "42");
}

TEST_F(ToneSetRecord, PatternLengths) {
  // Slots are seconds divided by the block time of 2048 / rate. At 11025 Hz, 1 s is 5.4 blocks and
  // gives 5, 3 s is 16.1 and gives 16, the default long tone of 6 s is 32.3 and gives 32, and 8 s
  // is 43.07 and gives 43. A negative gap adds no slots.
  const struct {
    const char* section;
    const char* body;
    int rate;
    std::vector<double> pattern;
  } cases[] = {
      {"Tone1", "atone = 1000\nbtone = 1500\natonelength = 1\nbtonelength = 3\n", 11025,
       concat({repeat(1000, 5), repeat(1500, 16)})},
      {"Longtone1", "longtone = 800\n", 11025, repeat(800, 32)},
      {"Longtone2", "longtone = 800\nlongtonelength = 8\n", 11025, repeat(800, 43)},
      // A gap of 2.15 blocks can touch 3 blocks; the page's 8.6 blocks leave room for 8 slots,
      // so B gives one up.
      {"Tone2", "atone = 1000\nbtone = 1500\ngaplength = 0.4\n", 11025,
       concat({repeat(1000, 3), repeat(0.001, 3), repeat(1500, 2)})},
      {"Tone3", "atone = 1000\nbtone = 1500\ngaplength = -1\n", 11025,
       concat({repeat(1000, 3), repeat(1500, 3)})},
      // Block time 0.25 s: a tone of 2.5 or 3.5 blocks covers only 2 or 3 blocks by more than
      // half at some phases.
      {"Tone4", "atone = 1000\nbtone = 1500\natonelength = 0.625\nbtonelength = 0.875\n", 8192,
       concat({repeat(1000, 2), repeat(1500, 3)})},
      // Block time 0.256 s at 8000 Hz: 0.6 s is 2 blocks.
      {"Tone5", "atone = 1000\nbtone = 1500\n", 8000, concat({repeat(1000, 2), repeat(1500, 2)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    EXPECT_EQ(build(c.section, c.body, c.rate).toneArray, c.pattern);
  }
  // The longest pattern above has 43 slots, below the cap of 50, so none of these builds may warn.
  // The count covers the log of the whole test.
  EXPECT_EQ(count_log("WARNING", "Tone set .* capping at .*"), 0);
}

// The record keeps the 0 Hz from the file; only the pattern gets 0.001 in its place. Each kind of
// tone has its own warning, which names the set by its description.
TEST_F(ToneSetRecord, ZeroHertzTonesBecomeWildcardSlots) {
  const ToneSet ab = build("Tone1", "description = Zero A\natone = 0\nbtone = 1500\n");
  EXPECT_EQ(ab.Atone, 0);
  EXPECT_EQ(ab.toneArray, concat({repeat(0.001, 3), repeat(1500, 3)}));
  EXPECT_EQ(count_log("WARNING",
                      "Invalid A-tone frequency \\(0 Hz\\) for 'Zero A' - using 0\\.001 Hz instead"),
            1);
  // This has to stand before the Tone2 build: counts run over the whole log, and that build adds a
  // B-tone warning.
  EXPECT_EQ(count_log("WARNING", "Invalid B-tone .*"), 0);

  build("Tone2", "description = Zero B\natone = 1000\nbtone = 0\n");
  EXPECT_EQ(count_log("WARNING",
                      "Invalid B-tone frequency \\(0 Hz\\) for 'Zero B' - using 0\\.001 Hz instead"),
            1);

  const ToneSet lt = build("Longtone1", "description = Zero L\nlongtone = 0\n");
  // The default long tone of 6 s still gives its 32 slots; the zero frequency changes their value,
  // not their number.
  EXPECT_EQ(lt.toneArray, repeat(0.001, 32));
  EXPECT_EQ(count_log("WARNING", "Invalid long tone frequency \\(0 Hz\\) for 'Zero L' - using "
                                 "0\\.001 Hz instead"),
            1);
}

// A tone of 4 s is 21.5 blocks and gives 21 slots; the 2 s gap is 10.8 blocks and can touch 11.
// The cut falls at the end, so A and the gap stay whole and B keeps 50 - 21 - 11 = 18 slots.
TEST_F(ToneSetRecord, LongPatternIsCutToTheDetectionBuffer) {
  const ToneSet r = build("Tone1", "description = Long Page\natone = 1000\nbtone = 1500\n"
                                   "atonelength = 4\ngaplength = 2\nbtonelength = 4\n");
  // 21 + 11 + 21 slots, cut to their first 50.
  EXPECT_EQ(r.toneArray, concat({repeat(1000, 21), repeat(0.001, 11), repeat(1500, 18)}));
  // The warning gives the length before the cut, 53, so the station's owner can see how far the
  // set is over.
  EXPECT_EQ(count_log("WARNING", "Tone set 'Long Page' has pattern length 53; capping at 50 to "
                                 "match detection buffer\\. Very long tones may not detect "
                                 "reliably\\."),
            1);
}

// ---- the re-read ------------------------------------------------------------------------

class ToneReread : public ToneLogTest {
 protected:
  // The base set-up runs first, so logging and the sample rate are in place before the first
  // re-read. options_ holds a pointer to previous_, which makes successive reread() calls in one
  // test compare against the same remembered file contents.
  void SetUp() override {
    ToneLogTest::SetUp();
    fs::create_directories(folder());
    options_.folder = folder();
    options_.previous = &previous_;
  }

  fs::path folder() const { return dir_.path() / "station"; }
  // Replaces the whole file, so each call stands for a complete edit of tones.cfg, not an addition
  // to it.
  void write_tones(const std::string& text) const {
    write_file((folder() / "tones.cfg").string(), text);
  }
  // Runs one re-read with the state shared by the test: the table, the remembered contents and the
  // options. Unless a test passes its own check, no alert is active and a change is applied at
  // once.
  ReadTonesOutcome reread(const AlertsActive& alerts = no_alerts_active) {
    return readtones(table_, alerts, options_);
  }
  // Keeps the order of the table, so comparing the result with a list checks the order as well as
  // the contents.
  std::vector<std::string> descriptions() const {
    std::vector<std::string> names;
    for (const auto& r : table_.snapshot()) names.push_back(r.description);
    return names;
  }
  // The pointer leads into `records`, so the caller keeps the snapshot in a named variable while
  // using it. The result is null when no set has that description, which is why the caller asserts
  // the list of descriptions first.
  const ToneSet* find(const std::vector<ToneSet>& records, const std::string& description) {
    for (const auto& r : records) {
      if (r.description == description) return &r;
    }
    return nullptr;
  }

  static constexpr const char* TWO_SETS =
      "[Tone1]\ndescription = Engine 1\natone = 1000\nbtone = 1500\n\n"
      "[Longtone1]\ndescription = Siren\nlongtone = 800\nrecord_seconds = 30\n";

  PreviousToneConfig previous_;
  ReadTonesOptions options_;
  ToneTable table_;
};

// The warning compares the number of sets in the new file with the number before: 2 to 1 and 1 to
// 0 warn, 0 to 2 does not.
TEST_F(ToneReread, AFileThatLostTonesSetsSaysSo) {
  write_tones(TWO_SETS);
  ASSERT_EQ(reread(), ReadTonesOutcome::updated);
  // Cut before the second section, then emptied: each read says what was lost.
  write_tones("[Tone1]\ndescription = Engine 1\natone = 1000\nbtone = 1500\n");
  ASSERT_EQ(reread(), ReadTonesOutcome::updated);
  // An empty file is a valid file without sections, so the re-read succeeds and clears the table.
  // A missing or unparsable file fails instead and leaves the table alone.
  write_tones("");
  ASSERT_EQ(reread(), ReadTonesOutcome::updated);
  EXPECT_TRUE(descriptions().empty());
  EXPECT_EQ(count_log("WARNING", "The tone file now holds 1 tone sets, 2 before: pages of the "
                                 "missing tone sets are no longer recognised"),
            1);
  EXPECT_EQ(count_log("WARNING", "The tone file now holds 0 tone sets, 1 before: .*"), 1);
  // More sets than before is no warning.
  write_tones(TWO_SETS);
  ASSERT_EQ(reread(), ReadTonesOutcome::updated);
  // Still the two warnings from above, since the count runs over the whole log; the return to two
  // sets added none.
  EXPECT_EQ(count_log("WARNING", "The tone file now holds .*"), 2);
}

// The first re-read has nothing remembered to compare with, so it counts as a change and passes
// through each step: read the file, find it changed, see no alert, replace the table.
TEST_F(ToneReread, BuildsTheTableInFileOrder) {
  write_tones(TWO_SETS);
  EXPECT_EQ(reread(), ReadTonesOutcome::updated);
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"Engine 1", "Siren"}));
  EXPECT_EQ(count_log("INFO", "Successfully retrieved local tone info at "
                              "\\d\\d:\\d\\d:\\d\\d on \\d\\d/\\d\\d/\\d\\d"),
            1);
  EXPECT_EQ(count_log("INFO", "tone config has changed & will now be updated"), 1);
  EXPECT_EQ(count_log("INFO", "no alerts active - updating tone config at \\d+\\.\\d+"), 1);
  EXPECT_EQ(count_log("INFO", "Updated ToneConfigDict with 2 tone sets"), 1);
  // A successful re-read leaves nothing named "temp" behind in the station's folder.
  EXPECT_FALSE(fs::exists(folder() / "temp"));
}

TEST_F(ToneReread, ReorderedSectionsAndKeysAreUnchanged) {
  write_tones(TWO_SETS);
  ASSERT_EQ(reread(), ReadTonesOutcome::updated);
  // The same keys and values in another order. The comparison looks at contents by section and
  // key, so the table is not rebuilt and keeps its first order, Engine 1 before Siren.
  write_tones("[Longtone1]\nrecord_seconds = 30\nlongtone = 800\ndescription = Siren\n\n"
              "[Tone1]\nbtone = 1500\natone = 1000\ndescription = Engine 1\n");
  EXPECT_EQ(reread(), ReadTonesOutcome::unchanged);
  EXPECT_EQ(count_log("DEBUG", "tone config is unchanged"), 1);
  EXPECT_EQ(count_log("INFO", "Updated ToneConfigDict with .*"), 1);
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"Engine 1", "Siren"}));

  // A value as written counts, even when it reads as the same number.
  write_tones("[Longtone1]\nrecord_seconds = 30.0\nlongtone = 800\ndescription = Siren\n\n"
              "[Tone1]\nbtone = 1500\natone = 1000\ndescription = Engine 1\n");
  EXPECT_EQ(reread(), ReadTonesOutcome::updated);
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"Siren", "Engine 1"}));
}

// The station's own example file with a third set mistyped (the letter O for a zero).
constexpr const char* STARTER_WITH_A_TYPO =
    "[Tone1]\ndescription = Station 1 All Call\natone = 1000.0\nbtone = 1500.0\n"
    "atonelength = 1.0\nbtonelength = 3.0\n\n"
    "[Longtone1]\ndescription = County Fire Longtone\nlongtone = 1200.0\n\n"
    "[Tone3]\ndescription = Rescue 9\natone = 8OO\nbtone = 1200\n";

// One bad set does not fail the re-read: the outcome is "updated", the two good sets go into use
// and the third is left out with a warning and a standing fault.
TEST_F(ToneReread, ASetWithAValueTheStationCannotUseIsLeftOutAloneUntilMended) {
  StationFaults faults;
  // The options keep only a pointer, so `faults` has to live through every reread() of the test.
  // It also carries the faults from one re-read to the next.
  options_.faults = &faults;
  write_tones(STARTER_WITH_A_TYPO);
  EXPECT_EQ(reread(), ReadTonesOutcome::updated);
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"Station 1 All Call", "County Fire Longtone"}));
  const std::string fault = "tones.cfg: Tone3 is not in use: atone '8OO' is not a number";
  EXPECT_EQ(count_log("WARNING", fault), 1);
  ASSERT_EQ(faults.list().size(), 1u);
  EXPECT_EQ(faults.list()[0].banner(), fault);
  EXPECT_EQ(faults.list()[0].subject, "Tone3");

  // Read again unchanged: no second warning, the fault stands.
  EXPECT_EQ(reread(), ReadTonesOutcome::unchanged);
  EXPECT_EQ(count_log("WARNING", fault), 1);
  EXPECT_EQ(faults.list().size(), 1u);

  std::string mended = STARTER_WITH_A_TYPO;
  // Swaps the three mistyped characters for digits of the same length; the rest of the file stays
  // as it was, so the new outcome comes from this value alone.
  mended.replace(mended.find("8OO"), 3, "800");
  write_tones(mended);
  EXPECT_EQ(reread(), ReadTonesOutcome::updated);
  EXPECT_EQ(descriptions(),
            (std::vector<std::string>{"Station 1 All Call", "County Fire Longtone", "Rescue 9"}));
  // The set reads well again, so its fault is taken back by the re-read itself; nothing has to
  // clear it by hand.
  EXPECT_TRUE(faults.list().empty());
}

TEST_F(ToneReread, AFileThatCannotBeParsedKeepsTheLastGoodTableUntilItReadsAgain) {
  StationFaults faults;
  options_.faults = &faults;
  write_tones(STARTER_WITH_A_TYPO);
  ASSERT_EQ(reread(), ReadTonesOutcome::updated);
  const std::string good = STARTER_WITH_A_TYPO;
  write_tones(good + "\n[Tone4\natone = 600\nbtone = 900\n");
  EXPECT_EQ(reread(), ReadTonesOutcome::failed);
  EXPECT_TRUE(logged_with_details("Error in update_tone_config"));
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"Station 1 All Call", "County Fire Longtone"}));
  std::vector<std::string> banners;
  for (const auto& f : faults.list()) banners.push_back(f.banner());
  // Both faults stand side by side: the failed read did not touch what was known of Tone3. The "2
  // tone sets" are those in the table, without Tone3.
  EXPECT_EQ(banners, (std::vector<std::string>{
                         "tones.cfg: Tone3 is not in use: atone '8OO' is not a number",
                         "tones.cfg: could not be read: line 17: section header without ']': "
                         "'[Tone4'; the 2 tone sets read before stay in use"}));
  // The file as it was read last: the file's fault goes, the set's stays.
  write_tones(good);
  // "unchanged" shows that the failed read did not replace the remembered contents; the file is
  // compared with the last one that could be read.
  EXPECT_EQ(reread(), ReadTonesOutcome::unchanged);
  ASSERT_EQ(faults.list().size(), 1u);
  EXPECT_EQ(faults.list()[0].subject, "Tone3");
}

// With no earlier table to fall back on, the banner ends in "no tone set is in use" instead of
// naming the sets that stay.
TEST_F(ToneReread, AFileThatCannotBeParsedAtStartUpLeavesNoToneSetInUse) {
  StationFaults faults;
  options_.faults = &faults;
  const struct {
    const char* text;  // nullptr: no file
    const char* banner;
  } cases[] = {
      {"[Tone1]\natone = 1000\nbtone 1500\n",
       "tones.cfg: could not be read: line 3: entry without '=' or ':': 'btone 1500'; no tone set "
       "is in use"},
      {"[Tone1]\natone = 1000\natone = 1100\nbtone = 1500\n",
       "tones.cfg: could not be read: line 3: key 'atone' occurs twice in section 'Tone1'; no tone "
       "set is in use"},
      {nullptr, "tones.cfg: could not be read: there is no such file; no tone set is in use"},
  };
  // The cases share one fault list, and each has to leave exactly one entry, so a new fault of the
  // file replaces the one from the case before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.banner);
    if (c.text) write_tones(c.text); else fs::remove(folder() / "tones.cfg");
    EXPECT_EQ(reread(), ReadTonesOutcome::failed);
    EXPECT_EQ(table_.size(), 0u);
    ASSERT_EQ(faults.list().size(), 1u);
    EXPECT_EQ(faults.list()[0].banner(), c.banner);
  }
}

// A missing file is an error, not an empty list of sets, so both sets stay recognised. The failure
// is logged twice, at the reading step and at the update around it.
TEST_F(ToneReread, DeletedFileKeepsThePreviousTable) {
  write_tones(TWO_SETS);
  ASSERT_EQ(reread(), ReadTonesOutcome::updated);
  fs::remove(folder() / "tones.cfg");
  EXPECT_EQ(reread(), ReadTonesOutcome::failed);
  EXPECT_TRUE(logged_with_details("Error in readtonefile"));
  EXPECT_TRUE(logged_with_details("Error in update_tone_config"));
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"Engine 1", "Siren"}));
}

// The description identifies a set in the table. Tone3 repeats "Engine 1", so its 1100 Hz
// overwrites Tone1's 1000 Hz at position 0, and three sections give 2 sets. The re-read still
// succeeds and warns once.
TEST_F(ToneReread, DuplicateDescriptionsKeepTheLaterValuesInTheFirstPlace) {
  write_tones("[Tone1]\ndescription = Engine 1\natone = 1000\nbtone = 1500\n\n"
              "[Tone2]\ndescription = Medic 2\natone = 600\nbtone = 900\n\n"
              "[Tone3]\ndescription = Engine 1\natone = 1100\nbtone = 1600\n");
  EXPECT_EQ(reread(), ReadTonesOutcome::updated);
  const auto records = table_.snapshot();
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"Engine 1", "Medic 2"}));
  EXPECT_EQ(records.at(0).Atone, 1100);
  EXPECT_EQ(count_log("INFO", "Updated ToneConfigDict with 2 tone sets"), 1);
  EXPECT_EQ(count_log("WARNING",
                      "tones\\.cfg warning - One or more duplicate Descriptions was found in "
                      "tones\\.cfg\\.  Please fix tones\\.cfg file and ensure each tone set has a "
                      "different Description"),
            1);
}

// Tone1 occurs three times and Tone2 twice, the second time with trailing spaces, yet each name
// gets one warning. Unlike a repeated description, a repeated header fails the whole re-read, and
// no set goes into use.
TEST_F(ToneReread, DuplicateSectionHeadersAreNamedOnceAndFail) {
  write_tones("[Tone1]\natone = 1000\nbtone = 1500\n[Tone2]\natone = 1\nbtone = 2\n"
              "[Tone1]\natone = 600\nbtone = 900\n[Tone2]  \n[Tone1]\n");
  EXPECT_EQ(reread(), ReadTonesOutcome::failed);
  for (const char* header : {"Tone1", "Tone2"}) {
    EXPECT_EQ(count_log("WARNING", std::string("tones\\.cfg warning - \\[") + header +
                                       "\\] found more than once in tones\\.cfg\\.  Please fix "
                                       "tones\\.cfg file"),
              1)
        << header;
  }
  EXPECT_TRUE(logged_with_details("Error in readtonefile"));
  EXPECT_TRUE(logged_with_details("Error in update_tone_config"));
  EXPECT_EQ(table_.size(), 0u);
}

// Active is not a key of these files; it is switched at run time through the table. A rebuild has
// to copy it from the old record of the same description, or a set switched off would come back on
// with the next edit. Medic 2 has no old record and starts active.
TEST_F(ToneReread, ActiveIsCarriedOverByDescription) {
  write_tones(TWO_SETS);
  ASSERT_EQ(reread(), ReadTonesOutcome::updated);
  ASSERT_TRUE(table_.set_active("Engine 1", false));
  // The new record_seconds makes the file count as changed. Finding 60 together with Active false
  // shows a rebuilt record that took over the old switch, not the old record left in place.
  write_tones("[Tone1]\ndescription = Engine 1\natone = 1000\nbtone = 1500\nrecord_seconds = 60\n"
              "\n[Tone2]\ndescription = Medic 2\natone = 600\nbtone = 900\n");
  EXPECT_EQ(reread(), ReadTonesOutcome::updated);
  const auto records = table_.snapshot();
  ASSERT_EQ(descriptions(), (std::vector<std::string>{"Engine 1", "Medic 2"}));
  EXPECT_FALSE(find(records, "Engine 1")->Active);
  EXPECT_EQ(find(records, "Engine 1")->recordSeconds, 60);
  EXPECT_TRUE(find(records, "Medic 2")->Active);
}

TEST_F(ToneReread, ChangedFileWaitsForActiveAlertsToEnd) {
  write_tones(TWO_SETS);
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> tests{0};
  // Reports an active alert for the first 300 ms after `start` and none afterwards, and counts how
  // often it is asked.
  const AlertsActive alert_ends_later = [&] {
    ++tests;
    return std::chrono::steady_clock::now() - start < milliseconds(300);
  };
  EXPECT_EQ(reread(alert_ends_later), ReadTonesOutcome::updated);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
  EXPECT_EQ(table_.size(), 2u);
  // The waiting line is logged once for the whole wait, however often the check is repeated.
  EXPECT_EQ(count_log("INFO", "an alert is active - waiting to update tone config at \\d+\\.\\d+"),
            1);
  EXPECT_EQ(count_log("INFO", "no alerts active - updating tone config at \\d+\\.\\d+"), 1);
  EXPECT_LT(tests.load(), 1000);  // tested every few milliseconds, not in a busy loop
}

// The alert never ends here, so the re-read gives up after its limit of 200 ms, leaves the table
// empty and reports "postponed" rather than "failed".
TEST_F(ToneReread, ChangeWaitsForTheNextRereadWhenAlertsLastTooLong) {
  write_tones(TWO_SETS);
  options_.alert_wait_limit = milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reread([] { return true; }), ReadTonesOutcome::postponed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));
  EXPECT_EQ(count_log("WARNING", "timed out at \\d+\\.\\d+ trying to update tones due to active "
                                 "alerts - will try again at next update interval"),
            1);
  EXPECT_EQ(count_log("INFO", "no alerts active - .*"), 0);
  EXPECT_EQ(table_.size(), 0u);
  // The change was not remembered, so the next re-read applies it.
  EXPECT_EQ(reread(), ReadTonesOutcome::updated);
  EXPECT_EQ(table_.size(), 2u);
}

// All eight threads share the table and, through options_, the remembered contents. Which of them
// applies the change depends on timing, so both "updated" and "unchanged" are accepted and only
// failures are counted, in an atomic because the threads write it together.
TEST_F(ToneReread, ConcurrentRereadsLeaveOneConsistentTable) {
  write_tones(TWO_SETS);
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (readtones(table_, no_alerts_active, options_) == ReadTonesOutcome::failed) ++failed;
    });
  }
  // The joins come before the checks, so that the count is final and no thread still uses the
  // locals it captured by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"Engine 1", "Siren"}));
}

}  // namespace
}  // namespace halvora
