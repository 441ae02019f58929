/*
 * Turns the service's pager groups into a new tone file and has the tone table re-read.
 * updatetones is the entry that keeps refreshes from overlapping; it calls cvn_updatetones, which
 * queries the service, takes over the polling period, builds the sections and saves them.
 * build_tone_sections starts from an empty document, so a section survives only if the service
 * still sends its group, and purely local keys are carried over by tone id. The document is built
 * completely before it is saved, so a bad reply throws while the file is still untouched.
 */
#include "corvane/pager_group_sync.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/settings.hpp"
#include "core/text_case.hpp"
#include "core/text_excerpt.hpp"
#include "corvane/service_client.hpp"
#include "recognition/tone_file.hpp"

namespace halvora {

namespace {

// The most pager groups one synchronisation takes; a longer list is refused whole.
constexpr std::size_t MAX_PAGER_GROUPS = 1000;

// build_tone_sections throws on a member it needs and does not find, so a field it reads must be
// requested here too.
constexpr const char* SYNC_QUERY =
    "query { getMutualPagerGroupsList { _id subscriberId name type tone_tolerance gaplength "
    "ignore_after record_delay record_seconds release_time playback_during_record "
    "post_email_command alert_command atone btone atonelength btonelength longtone "
    "longtonelength createDate } getHLVSetting(keySetting: \"pollingSeconds\") { keySetting "
    "keyValue } }";

// Keys the service decides; every other key of a local section is kept.
const char* const SERVICE_KEYS[] = {
    "atone",          "btone",           "longtone",       "gaplength",    "atonelength",
    "btonelength",    "description",     "cvn_tone_id",    "ignore_after", "record_delay",
    "release_time",   "alert_command",   "longtonelength", "record_seconds", "tone_tolerance",
    "cvn_subscriber_id", "post_email_command", "playback_during_record"};

// The comparison is exact, letter case included.
bool service_key(const std::string& key) {
  for (const char* k : SERVICE_KEYS) {
    if (key == k) return true;
  }
  return false;
}

// The text of a received value as the tone file holds it: strings as they are, integers
// without a decimal point, other numbers in their shortest form, null as "None".
std::string value_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number()) return v.dump();
  throw std::runtime_error("a value of the wrong type: " + json_excerpt(v));
}

// Only an absent member throws here. One that is present but null is returned, and value_text then
// writes it as "None".
const nlohmann::json& member(const nlohmann::json& group, const char* name) {
  const auto found = group.find(name);
  if (found == group.end()) throw std::runtime_error(fmt::format("a pager group without '{}'", name));
  return *found;
}

// A number or numeric text; none for anything else.
std::optional<double> number_of(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // The whole text must be a number: "8OO" stops at the first O and gives none, and so does an
    // empty text, where strtod moves nowhere.
    if (end != text.c_str() && *end == '\0') return d;
  }
  return std::nullopt;
}

// A group counts as five-tone when these four members hold exactly these values, as numbers or as
// numeric text, so 5000 and "5000" both match. A missing atone throws here whatever the group's
// type, because it is looked up first.
bool is_five_tone(const nlohmann::json& group) {
  const auto equals = [&](const char* name, double expected) {
    const auto value = number_of(member(group, name));
    return value && *value == expected;
  };
  return equals("atone", 5000) && equals("btone", 15000) && equals("atonelength", 1) &&
         equals("btonelength", 3);
}

bool valid_five_tone_code(const std::string& code) {
  if (code.size() != 5) return false;
  for (const char c : code) {
    // The cast matters: isxdigit is undefined for negative values, which a plain char may hold for
    // bytes above 0x7F.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// cvn_tone_id → section name, over the local sections that have one.
std::map<std::string, std::string> sections_by_tone_id(const IniDocument& existing) {
  std::map<std::string, std::string> found;
  for (const std::string& section : existing.sections()) {
    // emplace keeps the first entry, so when two sections carry the same id the earlier one
    // supplies the local fields.
    if (const auto id = existing.raw(section, "cvn_tone_id")) found.emplace(*id, section);
  }
  return found;
}

}  // namespace

IniDocument build_tone_sections(const nlohmann::json& pager_groups, const IniDocument& existing) {
  if (!pager_groups.is_array()) throw std::runtime_error("the pager-group list is not a list");
  if (pager_groups.size() > MAX_PAGER_GROUPS) {
    throw std::runtime_error(fmt::format("the service sent {} pager groups; at most {} are taken",
                                         pager_groups.size(), MAX_PAGER_GROUPS));
  }
  const std::map<std::string, std::string> local = sections_by_tone_id(existing);
  IniDocument config = IniDocument::parse("");
  // Each kind has its own counter, so sections are numbered by their position in the service's
  // list. A group may get another number at the next synchronisation, which is why local fields
  // are matched by id and not by section name.
  int two_tone = 1, long_tone = 1, five_tone = 1;
  for (const nlohmann::json& group : pager_groups) {
    if (!group.is_object()) throw std::runtime_error("a pager group that is not an object: " + json_excerpt(group));
    const std::string name = value_text(member(group, "name"));
    // Service texts are written so that they read back as sent ("%" doubled).
    const auto put = [&](const std::string& section, const std::string& key, const std::string& text) {
      config.set(section, key, ini_literal(text));
    };
    std::string section, code, command;
    const bool five = is_five_tone(group);
    if (five) {
      const std::string text = value_text(member(group, "alert_command"));
      // Only the first hyphen splits: "12345 - run -x" gives code "12345" and command "run -x".
      // Without a hyphen, substr takes the whole text as the code and the command stays empty.
      const auto hyphen = text.find('-');
      code = trimmed(text.substr(0, hyphen));
      command = hyphen == std::string::npos ? "" : trimmed(text.substr(hyphen + 1));
      if (!valid_five_tone_code(code)) {
        HLV_INFO("Skipping tone {} - invalid five-tone code: {}", text_excerpt(name), text_excerpt(code));
        // Skipping happens before five_tone is counted up and before the section is added, so a
        // refused group leaves neither a gap in the numbers nor an empty section.
        continue;
      }
      section = fmt::format("FiveTone{}", five_tone++);
      HLV_INFO("Found five-tone pager group: {} with code: {}", text_excerpt(name), code);
    } else if (value_text(member(group, "type")) == "ab tone") {
      section = fmt::format("Tone{}", two_tone++);
    } else {
      section = fmt::format("Longtone{}", long_tone++);
    }
    config.add_section(section);

    const std::string id = value_text(member(group, "_id"));
    // The map holds raw file text, so the id has to be put into the same written form before the
    // lookup; an id containing "%" would not match otherwise.
    if (const auto kept = local.find(ini_literal(id)); kept != local.end()) {
      for (const std::string& key : existing.keys(kept->second)) {
        // Keys the service decides are left out, so that a value it no longer sends for this kind
        // of tone does not linger from the old file.
        if (service_key(key)) continue;
        const std::string value = *existing.raw(kept->second, key);
        config.set(section, key, value);  // the stored text, unchanged
        HLV_DEBUG("Preserved local field '{}' = '{}' for tone '{}'", key, value, text_excerpt(name));
      }
    }
    // Written after the local fields, so the service's value wins where both set the same key.
    put(section, "description", name);
    put(section, "cvn_tone_id", id);
    put(section, "cvn_subscriber_id", value_text(member(group, "subscriberId")));
    for (const char* key : {"tone_tolerance", "release_time", "record_seconds", "playback_during_record",
                            "ignore_after", "record_delay", "post_email_command"}) {
      put(section, key, value_text(member(group, key)));
    }
    if (five) {
      put(section, "code", code);
      put(section, "alert_command", command);
    } else if (section.rfind("Tone", 0) == 0) {
      put(section, "alert_command", value_text(member(group, "alert_command")));
    }
    const std::vector<const char*> tones =
        section.rfind("Longtone", 0) == 0
            ? std::vector<const char*>{"longtone", "longtonelength"}
            : std::vector<const char*>{"atone", "atonelength", "btone", "btonelength", "gaplength"};
    for (const char* key : tones) put(section, key, value_text(member(group, key)));
    if (section.rfind("Longtone", 0) == 0) config.remove_key(section, "alert_command");
  }
  return config;
}

SyncReply read_sync_reply(const nlohmann::json& reply) {
  // at() throws on a missing member, which the caller handles like any other failed
  // synchronisation.
  const nlohmann::json& data = reply.at("data");
  const nlohmann::json& groups = data.at("getMutualPagerGroupsList");
  const std::optional<double> polling = number_of(data.at("getHLVSetting").at("keyValue"));
  // strtod also reads "inf" and "nan", so the value must be finite as well as positive.
  if (!polling || !std::isfinite(*polling) || *polling <= 0) {
    throw std::runtime_error("pollingSeconds is not a positive number");
  }
  // The list is not copied: the pointer leads into reply, which must outlive the result.
  return {&groups, *polling};
}

double update_interval_for_polling(double polling_seconds) {
  // 120 seconds give 2 minutes; 10 seconds would give about 0.17 and are raised to 0.5; 172800
  // seconds would give 2880 and are lowered to 1440.
  return std::clamp(polling_seconds / 60.0, MIN_UPDATE_INTERVAL, MAX_UPDATE_INTERVAL);
}

void cvn_updatetones(const std::string& folder) {
  // The last polling period warned about: the same period out of range is warned about once.
  static std::atomic<double> warned_polling{std::numeric_limits<double>::quiet_NaN()};
  const std::filesystem::path tone_file = std::filesystem::path(folder) / TONE_FILE_NAME;
  // Declared outside the try block so that the handler can log the reply that caused the failure.
  std::optional<nlohmann::json> result;
  try {
    result = run_query(SYNC_QUERY, current_settings().cvn_api_key);
    if (!result) throw std::runtime_error("no reply from the service");
    const SyncReply reply = read_sync_reply(*result);
    const nlohmann::json& groups = *reply.pager_groups;

    const double interval = update_interval_for_polling(reply.polling_seconds);
    // Both sides come from the same division, so they differ only when the clamp changed the
    // value. The first such period does warn, because the initial NaN is unequal to every number.
    if (interval != reply.polling_seconds / 60.0 && warned_polling.exchange(reply.polling_seconds) != reply.polling_seconds) {
      HLV_WARNING("The Cvn polling period of {} seconds ({} minutes) is outside the tone refresh range of {} to {} "
                  "minutes: update_interval = {} is used",
                  reply.polling_seconds, reply.polling_seconds / 60.0, MIN_UPDATE_INTERVAL, MAX_UPDATE_INTERVAL,
                  interval);
    }
    // Saved only when it differs, so an unchanged polling period does not write the settings at
    // each refresh.
    if (interval != current_settings().update_interval) {
      save_settings([interval](Settings& s) { s.update_interval = interval; }, {"update_interval"});
    }

    IniDocument existing = IniDocument::parse("");
    try {
      // When load throws, existing stays the empty document and the sections are built without
      // local fields.
      existing = IniDocument::load(tone_file.string());
    } catch (const std::exception&) {
      HLV_WARNING("Could not read existing tones.cfg file, creating new one");
    }
    build_tone_sections(groups, existing).save(tone_file.string());
    HLV_INFO("Successfully updated tone info from Cvn with local field preservation");
    HLV_INFO("Updated {} pager groups from API", groups.size());
  } catch (const std::exception& e) {
    HLV_EXCEPTION("Error while updating tone info from Cvn");
    if (result) {
      HLV_ERROR("{}", json_excerpt(*result));
    } else {
      HLV_ERROR("{}", e.what());
    }
  }
  // Reached after success and failure alike, so the table is re-read from whatever the file now
  // holds.
  ReadTonesOptions options;
  options.folder = folder;
  readtones(tone_config_dict(), no_alerts_active, options);
}

void updatetones() {
  // One refresh at a time: a request that finds one running leaves it a note to run once more
  // when it is done (a changed account key is then used at once), and returns.
  static std::atomic<bool> running{false};
  static std::atomic<bool> wanted{false};
  // The request is noted before running is tested. In the other order, the running refresh could
  // finish between the two steps and the request would be lost.
  wanted = true;
  while (!running.exchange(true)) {
    // The note is cleared before the refresh starts, so a request arriving during it sets wanted
    // again and causes another round.
    while (wanted.exchange(false)) {
      try {
        if (!current_settings().cvn_api_key.empty()) {
          cvn_updatetones();
        } else {
          readtones();
        }
      } catch (...) {
        HLV_EXCEPTION("Error in updatetones");
      }
    }
    running = false;
    // A caller that still saw running as true has already returned, so its request must be picked
    // up here. If another thread takes running first, that thread serves it and this one leaves
    // the loop.
    if (!wanted) return;  // else a request came between the last refresh and the release
  }
  HLV_DEBUG("A tone refresh is running: it refreshes once more when done");
}

}  // namespace halvora
