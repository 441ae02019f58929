// "outputs.cfg": any text either is refused with OutputsConfigError (nothing else escapes) or
// gives settings within their limits. Settings the station accepts survive the Outputs page
// unchanged: the page's form, sent as JSON and posted back as it came (secrets as the
// placeholder), is written as a text that reads back as the same settings.
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "alerts/outputs_config.hpp"
#include "core/text_case.hpp"
#include "fuzz/fuzz_support.hpp"
#include "web/outputs_routes.hpp"

namespace {

using namespace halvora;

bool within_seconds(double value) { return std::isfinite(value) && value >= 0 && value <= 30 * 86400.0; }

bool is_list_item(const std::string& item) {
  return !item.empty() && item == trimmed(item) && item.find(',') == std::string::npos;
}

void check_limits(const OutputsConfig& c) {
  FUZZ_CHECK(within_seconds(c.no_audio_seconds) && within_seconds(c.stuck_tone_seconds));
  FUZZ_CHECK(c.gui_address.find_first_of(" \t\r\n") == std::string::npos);
  if (!c.gui_address.empty()) {
    const std::string lower = ascii_lower(c.gui_address);
    FUZZ_CHECK(lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0);
    FUZZ_CHECK(c.gui_address.back() != '/');
  }
  for (const WebhookTarget& t : c.webhooks) {
    FUZZ_CHECK(!t.name.empty() && t.name == trimmed(t.name));
    FUZZ_CHECK(ascii_lower(t.url).rfind("https://", 0) == 0 && t.url.size() > 8);
    FUZZ_CHECK(t.url.find_first_of(" \t\r\n") == std::string::npos);
    FUZZ_CHECK(!t.events.empty());
    for (const std::string& kind : t.events) FUZZ_CHECK(output_event_kinds().count(kind) == 1);
    for (const std::string& set : t.tone_sets) FUZZ_CHECK(is_list_item(set));
  }
  const MqttSettings& m = c.mqtt;
  if (m.host.empty()) {
    FUZZ_CHECK(m == MqttSettings{});
    return;
  }
  FUZZ_CHECK(m.host.find_first_of(" \t/") == std::string::npos);
  FUZZ_CHECK(m.port >= 1 && m.port <= 65535);
  FUZZ_CHECK(m.password.empty() || !m.username.empty());
  FUZZ_CHECK(!m.topic_prefix.empty() && m.topic_prefix.front() != '$' && m.topic_prefix.back() != '/');
  FUZZ_CHECK(m.topic_prefix.find_first_of("+#") == std::string::npos);
}

void check_page_round_trip(const OutputsConfig& c) {
  // What the page receives, and posts back untouched.
  const nlohmann::json form = nlohmann::json::parse(web::outputs_form(c).dump());
  std::string text;
  try {
    text = web::outputs_file_text(form, c);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the page's own form is refused: %s\n", e.what());
    FUZZ_CHECK(false);
  }
  OutputsConfig again;
  try {
    again = parse_outputs_config(text);
  } catch (const OutputsConfigError& e) {
    std::fprintf(stderr, "the written text is refused: %s\n", e.what());
    FUZZ_CHECK(false);
  }
  FUZZ_CHECK(again == c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  OutputsConfig config;
  try {
    config = parse_outputs_config(fuzz::text_of(data, size));
  } catch (const OutputsConfigError&) {
    return 0;
  }
  check_limits(config);
  check_page_round_trip(config);
  return 0;
}
