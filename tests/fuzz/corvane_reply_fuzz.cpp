// Replies of the Corvane dispatch service, taken as the station takes them: the text decoded
// within the JSON bounds (as run_query does), then every decision made from a reply (the sync's
// pager groups and polling period, the pre-alert's outcome, the audio alert's acceptance).
// Properties: JSON is refused only for a bound, and a document accepted is within the bounds by
// a count of its own; the update interval lies within the settings' range; the tone file
// built from a reply reads back as the same document, its values readable, its sections named by
// kind and no more than the pager groups; a pre-alert id comes only with an accepted pre-alert;
// no excerpt for the log is longer than its bound.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/ini.hpp"
#include "core/json_limits.hpp"
#include "core/text_excerpt.hpp"
#include "corvane/pager_group_sync.hpp"
#include "corvane/service_alerts.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using halvora::IniDocument;
using nlohmann::json;

// Tight bounds, so that inputs of a few kilobytes reach them.
constexpr halvora::JsonBounds SMALL{4, 60};
// The longest excerpt: the bound, then "... (N bytes)".
constexpr std::size_t LONGEST_EXCERPT = halvora::EXCERPT_BYTES + 32;

// Depth and value count of a document, walked without recursion.
std::pair<int, std::size_t> shape(const json& document) {
  std::vector<std::pair<const json*, int>> stack{{&document, 1}};
  int depth = 0;
  std::size_t values = 0;
  while (!stack.empty()) {
    const auto [value, level] = stack.back();
    stack.pop_back();
    ++values;
    if (!value->is_structured()) continue;
    depth = std::max(depth, level);
    for (const json& member : *value) stack.emplace_back(&member, level + 1);
  }
  return {depth, values};
}

void check_bounds(const std::string& text) {
  const std::optional<std::string> refusal = halvora::json_refusal(text, SMALL);
  if (!json::accept(text)) {
    FUZZ_CHECK(refusal.has_value());
    FUZZ_CHECK(refusal->size() <= LONGEST_EXCERPT);
    return;
  }
  if (refusal) {
    // JSON is refused only for a bound (the document built may be smaller: a repeated key keeps
    // one value, but the text holds them all).
    FUZZ_CHECK(refusal->find("nests deeper than") == 0 || refusal->find("holds more than") == 0);
    return;
  }
  const auto [depth, values] = shape(json::parse(text));
  FUZZ_CHECK(depth <= SMALL.max_depth && values <= SMALL.max_values);
}

const IniDocument& existing_tones() {
  static const IniDocument doc = IniDocument::parse(
      "[Tone3]\ndescription = Station 1\ncvn_tone_id = pg-1\natone = 1000\ntext_emails = crew@example.org\n"
      "email_body = 100%% ready\n\n[Tone9]\ndescription = local only\natone = 700\nbtone = 800\n");
  return doc;
}

bool numbered(const std::string& section) {
  for (const char* kind : {"Tone", "Longtone", "FiveTone"}) {
    const std::string prefix = kind;
    if (section.size() > prefix.size() && section.compare(0, prefix.size(), prefix) == 0 &&
        section.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
      return true;
    }
  }
  return false;
}

void check_sync(const json& reply) {
  halvora::SyncReply sync{};
  try {
    sync = halvora::read_sync_reply(reply);
  } catch (const std::exception&) {
    return;
  }
  const double interval = halvora::update_interval_for_polling(sync.polling_seconds);
  FUZZ_CHECK(interval >= halvora::MIN_UPDATE_INTERVAL && interval <= halvora::MAX_UPDATE_INTERVAL);
  IniDocument built;
  try {
    built = halvora::build_tone_sections(*sync.pager_groups, existing_tones());
  } catch (const std::exception&) {
    return;
  }
  const std::vector<std::string> sections = built.sections();
  FUZZ_CHECK(sections.size() <= sync.pager_groups->size());
  std::set<std::string> names;
  bool all_names_text = true;
  for (const json& group : *sync.pager_groups) {
    const json& name = group.at("name");
    if (name.is_string()) names.insert(name.get<std::string>());
    else all_names_text = false;
  }
  IniDocument reread;
  try {
    reread = IniDocument::parse(built.serialise());
  } catch (const halvora::IniSyntaxError& e) {
    std::fprintf(stderr, "the tone file written does not parse: %s\n", e.what());
    FUZZ_CHECK(false);
  }
  FUZZ_CHECK(reread.sections() == sections);
  for (const std::string& section : sections) {
    FUZZ_CHECK(numbered(section));
    FUZZ_CHECK(reread.keys(section) == built.keys(section));
    for (const std::string& key : built.keys(section)) {
      FUZZ_CHECK(reread.raw(section, key) == built.raw(section, key));
      (void)reread.get(section, key);  // throws IniError for a value that cannot be read
    }
    if (all_names_text) FUZZ_CHECK(names.count(reread.get(section, "description")) == 1);
  }
}

void check_alerts(const json& reply) {
  try {
    const halvora::PrealertAnswer answer = halvora::read_prealert_answer(reply);
    if (answer.outcome != halvora::PrealertAnswer::Outcome::accepted) FUZZ_CHECK(answer.id.empty());
    FUZZ_CHECK(halvora::text_excerpt(answer.id).size() <= LONGEST_EXCERPT);
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(std::string(e.what()).size() <= LONGEST_EXCERPT + 20);
  }
  (void)halvora::audio_alert_accepted(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool quiet = (halvora::fuzz::silence_logging(), true);
  (void)quiet;
  const std::string text = halvora::fuzz::text_of(data, size);
  FUZZ_CHECK(halvora::text_excerpt(text).size() <= LONGEST_EXCERPT);
  check_bounds(text);
  const std::optional<json> reply = halvora::parse_json_bounded(text);
  if (!reply) return 0;
  FUZZ_CHECK(halvora::json_excerpt(*reply).size() <= LONGEST_EXCERPT);
  check_sync(*reply);
  check_alerts(*reply);
  return 0;
}
