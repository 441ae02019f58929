// outputs.cfg (and the Outputs page's form of it), the events published to outputs and the
// webhook signature.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "alerts/output_events.hpp"
#include "alerts/outputs.hpp"
#include "alerts/outputs_config.hpp"
#include "alerts/webhook_output.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"
#include "web/outputs_routes.hpp"

namespace halvora {
namespace {

TEST(OutputsConfig, ReadsTheOutputsAndEveryWebhook) {
  // The second webhook writes its key and scheme in capitals, so reading it shows that neither
  // depends on case.
  const OutputsConfig c = parse_outputs_config(
      "[Outputs]\nadmin_email = chief@example.org\ngui_address = http://station4:8080/\n"
      "no_audio_seconds = 30\nstuck_tone_seconds = 0\n\n"
      "[Webhook board]\nurl = https://hooks.example.org/h?token=1\nsecret = s3cret\n"
      "tone_sets = Station 1 All Call , County Fire Longtone,\nevents = Page, health\n\n"
      "[Webhook chat]\nURL = HTTPS://chat.example.org/x\n");
  EXPECT_EQ(c.admin_email, "chief@example.org");
  // The slash at the end is dropped, so a path such as "/audio/..." can be appended without
  // doubling it.
  EXPECT_EQ(c.gui_address, "http://station4:8080");
  EXPECT_EQ(c.no_audio_seconds, 30);
  EXPECT_EQ(c.stuck_tone_seconds, 0);
  ASSERT_EQ(c.webhooks.size(), 2u);
  EXPECT_EQ(c.webhooks[0].name, "board");
  EXPECT_EQ(c.webhooks[0].secret, "s3cret");
  // Lists are cut at commas and each piece is trimmed. Blanks inside a name stay, and the empty
  // piece after the last comma is dropped.
  EXPECT_EQ(c.webhooks[0].tone_sets, (std::vector<std::string>{"Station 1 All Call", "County Fire Longtone"}));
  // Event names are folded to lower case: "Page" is stored as "page".
  EXPECT_EQ(c.webhooks[0].events, (std::set<std::string>{"page", "health"}));
  // A webhook without an events line gets all three kinds.
  EXPECT_EQ(c.webhooks[1].events, (std::set<std::string>{"page", "recording", "health"}));
  EXPECT_TRUE(c.webhooks[1].secret.empty());

  // Without an [MQTT] section the host stays empty.
  EXPECT_TRUE(c.mqtt.host.empty());

  const MqttSettings mqtt =
      parse_outputs_config("[MQTT]\nhost = broker.example.org\ntls = 1\nusername = u\npassword = p\n"
                           "topic_prefix = county/fire/\n")
          .mqtt;
  // No port is given here, so it follows from tls: 8883 with it, 1883 without, as the next case
  // shows. The prefix loses its final slash.
  EXPECT_EQ(mqtt, (MqttSettings{"broker.example.org", 8883, true, "u", "p", "county/fire"}));
  EXPECT_EQ(parse_outputs_config("[MQTT]\nhost = b\n").mqtt, (MqttSettings{"b", 1883, false, "", "", "halvora"}));

  const OutputsConfig empty = parse_outputs_config("");
  EXPECT_EQ(empty.no_audio_seconds, DEFAULT_NO_AUDIO_SECONDS);
  EXPECT_TRUE(empty.webhooks.empty());
}

TEST(OutputsConfig, RefusesWhatTheStationCannotUseAndSaysWhere) {
  // Each pair is a file text and a fragment its error message must hold. Most fragments name the
  // key or section at fault, so that a user can find the line to change.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[Webhook a]\nurl = http://hooks.example.org/\n", "[Webhook a] url must be an https:// address"},
      {"[Webhook a]\nurl = https://\n", "url must be an https:// address"},
      {"[Webhook a]\nurl = https://a b/\n", "url must be an https:// address"},
      {"[Webhook a]\nsecret = x\n", "[Webhook a] has no url"},
      {"[Webhook  ]\nurl = https://h/\n", "needs a name"},
      {"[Webhook a]\nurl = https://h/\nevents = page, pages\n", "\"pages\" is none of"},
      {"[Webhook a]\nurl = https://h/\nevents = ,\n", "names no event"},
      {"[Webhok a]\nurl = https://h/\n", "[Webhok a] is none of"},
      {"[MQTT]\nport = 1883\n", "[MQTT] has no host"},
      {"[MQTT]\nhost = a b\n", "host must be"},
      {"[MQTT]\nhost = b\nport = 0\n", "port must be 1 to 65535"},
      {"[MQTT]\nhost = b\ntls = yes\n", "tls must be 0 or 1"},
      {"[MQTT]\nhost = b\npassword = p\n", "a password needs a username"},
      {"[MQTT]\nhost = b\ntopic_prefix = a/+/b\n", "topic_prefix must be"},
      {"[MQTT]\nhost = b\ntopic_prefix = $SYS\n", "topic_prefix must be"},
      {"[Outputs]\nno_audio_seconds = -1\n", "no_audio_seconds must be a number of seconds"},
      {"[Outputs]\nstuck_tone_seconds = nan\n", "stuck_tone_seconds must be"},
      {"[Outputs]\ngui_address = station4:8080\n", "gui_address must begin with"},
      {"[Outputs]\nadmin_email = a\nadmin_email = b\n", "outputs.cfg"},
      // What the Outputs page could not write back as it was read.
      {"[Webhook a[b]\nurl = https://h/\n", "the name must not hold [ or ]"},
      {"[Webhook a]\nurl = https://h/\n[Webhook  a ]\nurl = https://i/\n",
       "[Webhook  a ] another webhook has the name \"a\""},
      {"[MQTT]\nhost = b\ntopic_prefix = a\n  b\n", "[MQTT] topic_prefix must be one line without control"},
      {"[Webhook a]\nurl = https://h/\nsecret = x\vy\n", "[Webhook a] secret must be one line without control"},
      {"[Outputs]\nadmin_email = a@b\x7f\n", "admin_email must be one line"},
      {"[Outputs]\ngui_address = http://station 4/\n", "gui_address must be an address without blanks"},
      {"url = https://h/\n", "outputs.cfg"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse_outputs_config(text);
      // Records the failure without leaving the loop, so one wrongly accepted text doesn't hide
      // the results of the cases after it.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const OutputsConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what() << " for " << text;
    }
  }
}

// n webhook sections "Webhook 1" ... "Webhook n"; from `faulty_from` on, each lacks its url.
std::string webhook_sections(int n, int faulty_from) {
  std::string text = "[Outputs]\nno_audio_seconds = 0\nstuck_tone_seconds = 0\n";
  for (int i = 1; i <= n; ++i) {
    text += "\n[Webhook " + std::to_string(i) + "]\n";
    // A section without url is an error as soon as it is read, so a caller can tell from the
    // outcome whether the parser went past a given section.
    if (i < faulty_from) text += "url = https://hooks.example.org/" + std::to_string(i) + "\n";
  }
  return text;
}

TEST(OutputsConfig, ReadsTheFirstWebhooksUpToTheLimitAndCountsTheOthers) {
  // At the limit, one above it and far above it. The last count is 10000 - 16 = 9984, so this row
  // must change together with MAX_WEBHOOKS.
  struct Case {
    int sections;
    std::size_t read, left_out;
  } cases[] = {{int(MAX_WEBHOOKS), MAX_WEBHOOKS, 0}, {int(MAX_WEBHOOKS) + 1, MAX_WEBHOOKS, 1}, {10000, MAX_WEBHOOKS, 9984}};
  for (const auto& c : cases) {
    // The sections after the limit are not read: a fault there is no error.
    const OutputsConfig config = parse_outputs_config(webhook_sections(c.sections, MAX_WEBHOOKS + 1));
    // Stops the test here on a wrong size, since front() and back() below need a webhook to be
    // present.
    ASSERT_EQ(config.webhooks.size(), c.read) << c.sections;
    EXPECT_EQ(config.webhooks.front().name, "1");
    EXPECT_EQ(config.webhooks.back().name, std::to_string(MAX_WEBHOOKS));
    EXPECT_EQ(config.webhooks_left_out, c.left_out) << c.sections;
  }
}

TEST(OutputsConfig, AFileWithTooManyWebhooksIsUsedUpToTheLimitWithOneWarning) {
  test::TempDir dir("outputs");
  test::WorkingDirectory in(dir.path());
  // 20 sections with the fault set to begin at 21: each one has its url, so only their number is
  // unusual.
  test::write_file(OUTPUTS_FILE, webhook_sections(20, 21));
  {
    test::LogCapture log;
    // The settings read here are shared by the whole process, which is why the test ends by
    // removing the file and reloading.
    reload_outputs_config_if_changed();
    const OutputsConfig used = outputs_config();
    EXPECT_EQ(used.webhooks.size(), MAX_WEBHOOKS);
    EXPECT_EQ(used.webhooks.back().url, "https://hooks.example.org/16");
    // The warning comes before the summary, and the summary counts the webhooks in use: of 20
    // sections, 16 are used and 4 left out. A second warning would fail this comparison too.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Outputs: outputs.cfg names more than 16 webhooks; the first 16 are used, 4 left out",
                               "Outputs: outputs.cfg read, 16 webhook(s)"}));
    EXPECT_EQ(log.entries().at(0).first, spdlog::level::warn);
  }
  std::filesystem::remove(OUTPUTS_FILE);
  reload_outputs_config_if_changed();  // no file: no outputs for the tests that follow
  EXPECT_TRUE(outputs_config().webhooks.empty());
}

// Opening the Outputs page and saving it unchanged keeps every setting, the kept secrets too.
TEST(OutputsConfig, SurvivesThePageUnchanged) {
  // The values are chosen to be easily changed on the way: a tab and percent signs in a secret,
  // repeated blanks in a webhook name, empty list pieces, an exponent, doubled slashes, a port
  // that isn't the default, and a file with nothing in it.
  const std::string texts[] = {
      "[Outputs]\nadmin_email = chief@example.org\ngui_address = https://station4:8443//\n"
      "no_audio_seconds = 1e-3\nstuck_tone_seconds = 0\n\n"
      "[Webhook  dispatch board ]\nurl = https://h/x\nsecret = s\tt%%\ntone_sets = A,\tB ,, C\nevents = HEALTH\n\n"
      "[Webhook b]\nurl = https://i/\n\n"
      "[MQTT]\nhost = broker\ntls = 1\nusername = u\npassword = p\ntopic_prefix = site 4 /\t/\n",
      "[MQTT]\nhost = broker\nport = 1884\n",
      "",
  };
  for (const std::string& text : texts) {
    const OutputsConfig config = parse_outputs_config(text);
    // Dumping and parsing again sends the form through JSON text, so whatever that text can't
    // carry would show up as a difference.
    const nlohmann::json form = nlohmann::json::parse(web::outputs_form(config).dump());
    // The writer gets the current settings beside the form, which lets it keep secrets. The whole
    // settings are compared after a second parse, not the file text, whose layout may differ.
    EXPECT_EQ(parse_outputs_config(web::outputs_file_text(form, config)), config) << text;
  }
  // Slashes and blanks are stripped from the end until neither is left: "site 4 /", a tab and "/"
  // come down to "site 4", while the inner blank stays.
  EXPECT_EQ(parse_outputs_config(texts[0]).mqtt.topic_prefix, "site 4");
}

TEST(WebhookTarget, TakesTheEventsAndToneSetsItAsksFor) {
  // The fields are filled by position: name, url, secret, tone sets, events.
  WebhookTarget t{"a", "https://h/", "", {"Station 1"}, {"page", "health"}};
  EXPECT_TRUE(t.wants("page", {"Station 1"}));
  // One matching tone set among those of the event is enough.
  EXPECT_TRUE(t.wants("page", {"Station 2", "Station 1"}));
  EXPECT_FALSE(t.wants("page", {"Station 2"}));
  // Both filters must agree: the tone set matches, but recordings weren't asked for.
  EXPECT_FALSE(t.wants("recording", {"Station 1"}));
  EXPECT_TRUE(t.wants("health", {}));  // health is about the station, not a tone set
  // With no tone sets listed, the filter lets pages for any tone set through.
  t.tone_sets.clear();
  EXPECT_TRUE(t.wants("page", {"Station 2"}));
}

TEST(OutputEvents, PagesOfEachKindCarryTheirTones) {
  ToneSet two;
  two.description = "Station 1 All Call";
  two.toneType = "abTone";
  two.Atone = 1000;
  two.Btone = 1500;
  // Time is rounded to milliseconds, and both time fields show the same result: .2635777 becomes
  // .264.
  const auto page = page_event(two, 1797384552.2635777, "Engine 7");
  // Comparing the whole text also pins what receivers see beyond the values: the key names, their
  // alphabetical order and frequencies written with a decimal point.
  EXPECT_EQ(page.dump(),
            R"({"event":"page","frequencies":[1000.0,1500.0],"instance_id":"Engine 7","kind":"two_tone",)"
            R"("time":"2026-12-16T01:29:12.264Z","tone_set":"Station 1 All Call","unix_time":1797384552.264,)"
            R"("unknown":false,"version":1})");

  ToneSet long_tone;
  long_tone.description = "UNKNOWN_LONG_1200";
  long_tone.toneType = "longTone";
  long_tone.longTone = 1200;
  long_tone.unknown_tone = true;
  // 0.9996 s rounds up to 1.000, so the carry must reach the seconds: 00:00:01.000Z, not 00:00:00
  // with four digits of milliseconds.
  const auto unknown = page_event(long_tone, 0.9996, "none");
  EXPECT_EQ(unknown["kind"], "long_tone");
  EXPECT_EQ(unknown["frequencies"], nlohmann::json::array({1200.0}));
  EXPECT_EQ(unknown["unknown"], true);
  EXPECT_EQ(unknown["time"], "1970-01-01T00:00:01.000Z");

  ToneSet five;
  five.description = "FiveTone Station 3";
  five.toneType = "fivetone";
  five.code = "12345";
  // A five-tone page carries its code in place of frequencies; that key is absent, not an empty
  // list.
  const auto call = page_event(five, 0, "none");
  EXPECT_EQ(call["kind"], "five_tone");
  EXPECT_EQ(call["code"], "12345");
  EXPECT_FALSE(call.contains("frequencies"));
  // A page names a single tone set as a string, and it comes back as a list of one, so callers
  // treat pages and recordings alike.
  EXPECT_EQ(event_tone_sets(call), std::vector<std::string>{"FiveTone Station 3"});
}

TEST(OutputEvents, RecordingsNameTheirFilesAndTheGuiAddressesOfThem) {
  // The duration is rounded to tenths, 21.04 to 21.0. The two files lie in different directories
  // to show that just their names are published.
  const auto with_gui = recording_event({"Station 1", "Station 2"}, 21.04,
                                        {"./audio/Station_1_2026.mp3", "/tmp/halvora-recordings/A b&c.wav"},
                                        "http://station4:8080", 10, "none");
  EXPECT_EQ(with_gui["tone_sets"], nlohmann::json::array({"Station 1", "Station 2"}));
  EXPECT_EQ(with_gui["duration_s"], 21.0);
  EXPECT_EQ(with_gui["files"], nlohmann::json::array({"Station_1_2026.mp3", "A b&c.wav"}));
  // Every address is built as the GUI address, "/audio/" and the file name, wherever the file lies
  // on disk. The name is percent-encoded, the blank as %20 and the ampersand as %26.
  EXPECT_EQ(with_gui["urls"], nlohmann::json::array({"http://station4:8080/audio/Station_1_2026.mp3",
                                                     "http://station4:8080/audio/A%20b%26c.wav"}));
  EXPECT_EQ(event_tone_sets(with_gui), (std::vector<std::string>{"Station 1", "Station 2"}));
  // Without a GUI address no link can be formed, so the key is left out.
  EXPECT_FALSE(recording_event({"S"}, 1, {"a.mp3"}, "", 10, "none").contains("urls"));

  const auto health = health_event(false, "no audio for 120 s", 10, "none");
  EXPECT_EQ(health["state"], "fault");
  EXPECT_EQ(health["reason"], "no audio for 120 s");
  // No tone set belongs to a health event, so the list is empty.
  EXPECT_TRUE(event_tone_sets(health).empty());
}

TEST(WebhookSignature, IsTheHmacOfTimestampAndBody) {
  // The expected digests are written out, not computed by the test, so a change in how timestamp
  // and body are joined, in the hex digits or in the "sha256=" prefix fails here. Receivers that
  // check the signature depend on all three.
  EXPECT_EQ(webhook_signature("s3cret", "1797384552", R"({"event":"page"})"),
            "sha256=7a9d3d39d198a9a992ee7af03975904c60a3f767684bdcff4ed77171ffbdf630");
  EXPECT_EQ(webhook_signature("", "0", ""),
            "sha256=b849d5a581847b281957065739df36df2463d1977ea8d6e1e4e6cf33fadc68c3");
}

}  // namespace
}  // namespace halvora
