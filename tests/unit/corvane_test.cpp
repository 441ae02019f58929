// The pieces of the Corvane client that need no service: GraphQL strings that no value can break
// out of, the endpoint choice by program name, the dates, the tone-file sections built from a
// pager-group list (local fields kept by id), the polling period and the pre-alert and
// audio-alert outcomes read from replies, and the pager group made for an unknown tone.
#include <gtest/gtest.h>

#include <regex>

#include "core/ini.hpp"
#include "core/settings.hpp"
#include "corvane/pager_group_sync.hpp"
#include "corvane/service_alerts.hpp"
#include "corvane/service_client.hpp"
#include "corvane/unknown_tone_groups.hpp"
#include "recognition/tone_set.hpp"

namespace halvora {
namespace {

using nlohmann::json;

// The expected values are built by hand, so the escaping is checked character by character first;
// the round trip through a parser further down covers the case where several special characters
// meet.
TEST(CorvaneClientTest, GraphQLStringsKeepEveryValueInside) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain id 42", "plain id 42"},
      {R"(a "quoted" name)", R"(a \"quoted\" name)"},
      {R"(back\slash)", R"(back\\slash)"},
      {R"(\")", R"(\\\")"},  // backslashes first, then the quote
      {"two\nlines\r\tand\x01", "two\\nlines\\r\\tand\\u0001"},
      {"Ünïcode stays", "Ünïcode stays"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cvn_graphql_escape_string(in), out) << in;
  // Whatever the value, the document around it parses as one string: the value comes back.
  const std::string hostile = "x\"]) { __schema } #\n\\";
  // The function returns only the inside of the string, so the caller adds the quotes. A JSON
  // parser can stand in for a GraphQL one here because both read these escapes alike; an unescaped
  // quote in the value would end the string early and make the parse throw.
  const json parsed = json::parse("\"" + cvn_graphql_escape_string(hostile) + "\"");
  EXPECT_EQ(parsed.get<std::string>(), hostile);
}

TEST(CorvaneClientTest, TheTestServiceIsChosenByTheProgramName) {
  // The match is case-sensitive and concerns the name up to its first dot, which must end in UAT.
  // So halvoraUAT.old.bin matches through halvoraUAT, while halvora.UAT is judged by halvora alone
  // and does not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"halvora", false}, {"halvoraUAT", true}, {"HalvoraUAT.exe", true},
      {"halvora.UAT", false}, {"halvoraUAT.old.bin", true}, {"UAT", true}, {"halvorauat", false},
  };
  for (const auto& [name, test] : cases) EXPECT_EQ(uses_test_service(name), test) << name;
}

// Each value of corvane.cfg goes into the service's address or a header line: a value that a
// line break or another control character would cut short is refused, and the file with it.
TEST(CorvaneClientTest, TheDeploymentFileGivesOneLineValuesOnly) {
  // The percent sign is doubled in the file because the reader treats it as an escape: 50%% in the
  // text is read back as 50%.
  const ServiceDeployment d = service_deployment_of(IniDocument::parse(
      "[Corvane]\nproduction_server = https://dispatch.example.org\ntest_server = https://uat:8443\n"
      "secret_key = 50%% key\n"));
  EXPECT_EQ(d.production_server, "https://dispatch.example.org");
  EXPECT_EQ(d.test_server, "https://uat:8443");
  EXPECT_EQ(d.secret_key, "50% key");
  // In the first text the indented second line continues secret_key, so the value holds a line
  // break and would otherwise add a header of its own. The other two carry a control character in
  // an address, with 0x7f at the upper end of ASCII counted as one too.
  for (const char* text : {"[Corvane]\nsecret_key = first\n  X-Injected: 1\n",
                           "[Corvane]\nproduction_server = https://a\x01.example.org\n",
                           "[Corvane]\ntest_server = https://uat\x7f\n"}) {
    EXPECT_THROW(service_deployment_of(IniDocument::parse(text)), IniValueError) << text;
  }
}

TEST(CorvaneClientTest, Dates) {
  // The fraction of a second is cut off, not rounded: 223.97 at the end gives second 03, where
  // rounding would give 04.
  EXPECT_EQ(cvn_received_date(1'741'529'223.97), "2025-03-09T14:07:03Z");
  // The result depends on the current time, so only its shape can be checked: milliseconds are
  // present and the zone is written as +00:00, unlike the Z of the received date.
  EXPECT_TRUE(std::regex_match(cvn_iso_create_date_utc(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+00:00)")))
      << cvn_iso_create_date_utc();
}

// Builds one pager group as the service lists it. It carries the two-tone and the long-tone fields
// together whatever its type, so a key absent from a built section was left out because of the
// type, not because the input lacked it. The tones and the command are taken as JSON so that tests
// can pass text, null or an object.
json group(const std::string& id, const std::string& name, const std::string& type, json atone,
           json btone, json command) {
  return {{"_id", id},        {"subscriberId", 77},    {"name", name},           {"type", type},
          {"tone_tolerance", 0.02}, {"gaplength", 0},  {"ignore_after", 60},     {"record_delay", 2},
          {"record_seconds", 15},   {"release_time", 3}, {"playback_during_record", 0},
          {"post_email_command", nullptr}, {"alert_command", command}, {"atone", atone},
          {"btone", btone},         {"atonelength", 1},  {"btonelength", 3},     {"longtone", 900.5},
          {"longtonelength", 6},    {"createDate", "2026-01-01"}};
}

TEST(CorvaneSyncTest, PagerGroupsBecomeSectionsNumberedWithinTheirKind) {
  // The pair 5000 and 15000 turns an ab tone group into a five-tone one, whose code is carried in
  // alert_command. The pair is recognised in id-4 as well, although one tone is text and the other
  // a floating-point number: that group yields no section at all instead of falling back to a
  // plain Tone.
  const json groups = json::array({
      group("id-1", "Station 1", "ab tone", 1000, 1500.5, "run.sh"),
      group("id-2", "Long Call", "longTone", 0, 0, "ignored.sh"),
      group("id-3", "Five A", "ab tone", 5000, 15000, " 12A4F - play.sh "),
      group("id-4", "Five bad", "ab tone", "5000", 15000.0, "12A4"),  // four characters: left out
      group("id-5", "Five B", "ab tone", 5000, 15000, "9abcd"),
      group("id-6", "Station 2", "ab tone", 600, 900, "x"),
  });
  // Tone7 is matched to the first group by cvn_tone_id, not by section name or description, so its
  // local fields move to Tone1 while its old description and atone give way to the service's.
  // Tone8 has no such id and does not appear in the result.
  IniDocument existing = IniDocument::parse(
      "[Tone7]\ndescription = old name\ncvn_tone_id = id-1\natone = 1\ntext_emails = crew@example.org\n"
      "email_body = 100%% ready\n\n[Tone8]\ndescription = local only\natone = 700\nbtone = 800\n");
  const IniDocument built = build_tone_sections(groups, existing);
  // Sections follow the order of the list, but each kind has its own counter: Station 2 comes last
  // and is still Tone2, because the long tone and the five-tone groups between do not advance the
  // Tone count.
  EXPECT_EQ(built.sections(), (std::vector<std::string>{"Tone1", "Longtone1", "FiveTone1", "FiveTone2", "Tone2"}));

  // Local fields first, stored text unchanged; then the service's keys in their order.
  EXPECT_EQ(built.keys("Tone1"),
            (std::vector<std::string>{"text_emails", "email_body", "description", "cvn_tone_id",
                                      "cvn_subscriber_id", "tone_tolerance", "release_time", "record_seconds",
                                      "playback_during_record", "ignore_after", "record_delay",
                                      "post_email_command", "alert_command", "atone", "atonelength", "btone",
                                      "btonelength", "gaplength"}));
  // The raw text is compared because a local value must be carried over as stored. Reading it
  // unescaped and writing it again without care would change the doubled percent sign.
  EXPECT_EQ(*built.raw("Tone1", "email_body"), "100%% ready");
  EXPECT_EQ(built.get("Tone1", "atone"), "1000");
  EXPECT_EQ(built.get("Tone1", "btone"), "1500.5");
  // A JSON null is written as the word None, not as an empty value.
  EXPECT_EQ(built.get("Tone1", "post_email_command"), "None");
  EXPECT_EQ(built.get("Tone1", "tone_tolerance"), "0.02");
  EXPECT_EQ(built.get("Tone1", "cvn_subscriber_id"), "77");

  // The command ignored.sh was present in the group, so its absence here shows that long-tone
  // sections drop it, just as they drop the two-tone frequencies.
  EXPECT_FALSE(built.has_key("Longtone1", "alert_command"));
  EXPECT_EQ(built.get("Longtone1", "longtone"), "900.5");
  EXPECT_FALSE(built.has_key("Longtone1", "atone"));

  // The command text " 12A4F - play.sh " is split into code and command, with the surrounding
  // spaces removed from both. The letters of a code keep their case, as 9abcd shows.
  EXPECT_EQ(built.get("FiveTone1", "code"), "12A4F");
  EXPECT_EQ(built.get("FiveTone1", "alert_command"), "play.sh");
  EXPECT_EQ(built.get("FiveTone2", "code"), "9abcd");
  EXPECT_EQ(built.get("FiveTone2", "alert_command"), "");
  EXPECT_EQ(built.get("FiveTone2", "description"), "Five B");
}

TEST(CorvaneSyncTest, ServiceTextsReadBackAsSentAndBadRepliesAreRefused) {
  // Written out unescaped, the line break in this name would let its second line pass for a
  // setting of its own and replace the real atone of 1000 with 1.
  const std::string name = "Engine \"7\" \\ 100% [Tone9]\natone = 1";
  const IniDocument built = build_tone_sections(
      json::array({group("id\"1", name, "ab tone", 1000, 1500, nullptr)}), IniDocument::parse(""));
  // The document is written out and parsed again because only the text form can show whether a
  // value spilled into other keys or sections.
  const IniDocument reread = IniDocument::parse(built.serialise());
  EXPECT_EQ(reread.sections(), std::vector<std::string>{"Tone1"});
  EXPECT_EQ(reread.get("Tone1", "description"), name);
  EXPECT_EQ(reread.get("Tone1", "cvn_tone_id"), "id\"1");
  EXPECT_EQ(reread.get("Tone1", "atone"), "1000");

  json missing = group("id-1", "A", "ab tone", 1000, 1500, "x");
  missing.erase("record_seconds");
  json nested = group("id-1", "A", "ab tone", 1000, 1500, "x");
  nested["atone"] = json::object({{"a", 1}});
  // In turn: a required field missing, an object where a plain value belongs, a list entry that is
  // no object, and two replies that are no list. One bad group refuses the whole list instead of
  // being skipped.
  for (const json& list : {json::array({missing}), json::array({nested}), json::array({42}),
                           json::object(), json(nullptr)}) {
    EXPECT_THROW(build_tone_sections(list, IniDocument::parse("")), std::exception) << list.dump();
  }
}

TEST(CorvaneSyncTest, ThePollingPeriodBecomesAnIntervalWithinTheSettingsRange) {
  // Polling comes in seconds and the interval is in minutes: 840 / 60 = 14. Positive values
  // outside the range are clamped, so 29.9 seconds gives 0.5 and 1e300 gives 1440, while zero,
  // negative and non-numeric values are refused. A number sent as text, such as "600", is
  // accepted.
  const struct {
    json polling;
    double minutes;  // < 0: the reply is refused
  } cases[] = {
      {840, 14},       {"600", 10},   {30, 0.5},   {0.01, 0.5},        {29.9, 0.5},
      {86400, 1440},   {1e300, 1440}, {0, -1},     {-60, -1},          {"x", -1},
      {nullptr, -1},   {json::array({60}), -1},
  };
  for (const auto& c : cases) {
    const json reply = {{"data", {{"getMutualPagerGroupsList", json::array()},
                                  {"getHLVSetting", {{"keySetting", "pollingSeconds"}, {"keyValue", c.polling}}}}}};
    if (c.minutes < 0) {
      EXPECT_THROW(read_sync_reply(reply), std::exception) << c.polling;
      continue;
    }
    const SyncReply sync = read_sync_reply(reply);
    // The result points into the reply instead of holding a copy, so the reply must outlive it.
    EXPECT_EQ(sync.pager_groups, &reply["data"]["getMutualPagerGroupsList"]);
    EXPECT_DOUBLE_EQ(update_interval_for_polling(sync.polling_seconds), c.minutes) << c.polling;
  }
  // The range is the one the settings allow.
  EXPECT_FALSE(setting_limit_error("update_interval", MIN_UPDATE_INTERVAL));
  // Both ends of the range are themselves allowed; only a value beyond them, here by 0.01, gives
  // an error.
  EXPECT_FALSE(setting_limit_error("update_interval", MAX_UPDATE_INTERVAL));
  EXPECT_TRUE(setting_limit_error("update_interval", MIN_UPDATE_INTERVAL - 0.01));
  EXPECT_TRUE(setting_limit_error("update_interval", MAX_UPDATE_INTERVAL + 0.01));
  // The polling value is usable here, but the reply has no pager group list and must not pass for
  // one with an empty list.
  EXPECT_THROW(read_sync_reply(json{{"data", {{"getHLVSetting", {{"keyValue", 840}}}}}}), std::exception);
}

TEST(CorvaneAlertsTest, PreAlertAndAudioAlertOutcomesFromTheReply) {
  using Outcome = PrealertAnswer::Outcome;
  // Wraps an alert the way a successful reply carries it, under data and addAlert.
  const auto added = [](json alert) { return json{{"data", {{"addAlert", std::move(alert)}}}}; };
  // The type of pagerGroup decides between the first outcomes: a list is an acceptance, while the
  // message text in its place means the clock was rejected, and the id "x" sent along is dropped.
  // A numeric id becomes text, and a null id is still accepted with an empty one. Error replies,
  // null data, a bare list and no reply at all give failed without throwing.
  const struct {
    std::optional<json> reply;
    Outcome outcome;
    std::string id;
  } cases[] = {
      {added({{"_id", "pre-2"}, {"pagerGroup", json::array({"pg-1"})}}), Outcome::accepted, "pre-2"},
      {added({{"_id", 17}}), Outcome::accepted, "17"},
      {added({{"_id", nullptr}}), Outcome::accepted, ""},
      {added({{"_id", "x"}, {"pagerGroup", "HLV received date must not be older than 10 minutes"}}),
       Outcome::clock_rejected, ""},
      {json{{"errors", json::array({{{"message", "down"}}})}}, Outcome::failed, ""},
      {json{{"data", nullptr}}, Outcome::failed, ""},
      {json::array({1}), Outcome::failed, ""},
      {std::nullopt, Outcome::failed, ""},
  };
  for (const auto& c : cases) {
    const PrealertAnswer answer = read_prealert_answer(c.reply);
    EXPECT_EQ(answer.outcome, c.outcome) << (c.reply ? c.reply->dump() : "none");
    EXPECT_EQ(answer.id, c.id);
  }
  // An addAlert that is no object is refused with an excerpt of it.
  try {
    read_prealert_answer(added(std::string(5000, 'a')));
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    // The refused text is 5000 characters long, so this bound fails if the message quotes it
    // whole.
    EXPECT_LT(std::string(e.what()).size(), 400u);
  }

  EXPECT_TRUE(audio_alert_accepted(added({{"_id", "pre-2"}, {"audioUrl", "https://example.org/1.mp3"}})));
  EXPECT_FALSE(audio_alert_accepted(json{{"errors", json::array({{{"message", "storage full"}}})}}));
  EXPECT_FALSE(audio_alert_accepted(std::nullopt));
}

TEST(CorvaneUnknownToneTest, NamesMutationAndBridge) {
  ToneSet ab;
  ab.unknown_tone = true;
  ab.Atone = 1234.6;
  ab.Btone = 1500.2;
  // The name uses whole frequencies: 1234.6 becomes 1235 and 1500.2 becomes 1500.
  EXPECT_EQ(unknown_tone_group_name(ab), "1235 - 1500 ab tone Autodetected");
  ToneSet halves = ab;
  halves.Atone = 1234.5;
  halves.Btone = 1235.5;
  // Halves go to the even neighbour: 1234.5 gives 1234 and 1235.5 gives 1236. Rounding halves away
  // from zero would turn the first into 1235 and so change the group's name.
  EXPECT_EQ(unknown_tone_group_name(halves), "1234 - 1236 ab tone Autodetected");
  ToneSet long_tone;
  long_tone.longTone = 900.4;
  EXPECT_EQ(unknown_tone_group_name(long_tone), "900 - long tone Autodetected");
  ToneSet both = ab;
  both.longTone = 800;
  // With two tones and a long tone set at once the kind is ambiguous, and neither is preferred.
  EXPECT_EQ(classify_unknown_tone(both), UnknownToneKind::neither);

  // The frequencies are sent rounded in the same way as in the name. The expected text stops at
  // the opening quote of createDate because the date varies from run to run; the part after it is
  // checked separately.
  const std::string mutation =
      cvn_build_save_pager_group_mutation_unknown(4711, "1235 - 1500 ab tone Autodetected", true, 1234.6, 1500.2, 0);
  EXPECT_NE(mutation.find("savePagerGroup(input: { type: \"ab tone\", atone: 1235, atonelength: 0.6, btone: 1500, "
                          "btonelength: 1.5, subscriberId: 4711, name: \"1235 - 1500 ab tone Autodetected\", "
                          "tone_tolerance: 0.02, gaplength: 0, ignore_after: 60, record_delay: 2, record_seconds: 15, "
                          "release_time: 3, playback_during_record: 0, authorSubscriberId: 4711, isActive: true, "
                          "isSharedPagerGroup: false, createDate: \""),
            std::string::npos)
      << mutation;
  EXPECT_NE(mutation.find("Subscribers: [4711] }) { name } }"), std::string::npos) << mutation;
  // For a long tone the two-tone fields are left out, and longtone follows the type directly.
  EXPECT_NE(cvn_build_save_pager_group_mutation_unknown(1, "900 - long tone Autodetected", false, 0, 0, 900.4)
                .find("type: \"longTone\", longtone: 900, longtonelength: 6, subscriberId: 1"),
            std::string::npos);

  // The bridge: found by the unknown-tone check, passed over by the matcher (no tone type).
  const std::vector<ToneSet> saved = tone_config_dict().snapshot();
  tone_config_dict().replace_all({});
  cvn_install_unknown_tone_bridge(ab);
  cvn_install_unknown_tone_bridge(ab);  // the same name replaces, never duplicates
  const std::vector<ToneSet> table = tone_config_dict().snapshot();
  // The table is put back before the first ASSERT, since a failing ASSERT leaves the test at once
  // and would otherwise leave the bridge behind for later tests.
  tone_config_dict().replace_all(saved);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].description, "1235 - 1500 ab tone Autodetected");
  EXPECT_TRUE(table[0].cvn_synthetic_bridge);
  EXPECT_TRUE(table[0].toneType.empty());
  // The bridge keeps the measured frequencies unrounded, although its description carries the
  // rounded ones.
  EXPECT_DOUBLE_EQ(table[0].Atone, 1234.6);
  EXPECT_DOUBLE_EQ(table[0].Btone, 1500.2);
  EXPECT_DOUBLE_EQ(table[0].toneTolerance, 0.02);
}

}  // namespace
}  // namespace halvora
