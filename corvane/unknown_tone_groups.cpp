/*
 * Handles a tone pattern that no tone set matches, in two independent steps which the alert
 * pipeline reaches through hooks. The bridge step changes only the local tone table; the worker
 * step asks the service for the account's subscriber id and then sends a mutation that creates the
 * pager group. Both derive the name from the record in the same way, so the local entry and the
 * group requested from the account are named alike. The subscriber id is cached together with its
 * key under one mutex.
 */
#include "corvane/unknown_tone_groups.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "alerts/alert_hooks.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "core/text_case.hpp"
#include "core/text_excerpt.hpp"
#include "corvane/service_client.hpp"

namespace halvora {

namespace {

std::mutex subscriber_mutex;
std::string cached_key;             // under subscriber_mutex
// Belongs to cached_key alone; a lookup with another key ignores it and asks the service again.
std::optional<long long> cached_id;  // under subscriber_mutex

// Used for the names and for the tones in the mutation, so the two agree. In the default rounding
// mode 1234.5 gives 1234 and 1235.5 gives 1236.
long long whole_hertz(double hz) { return static_cast<long long>(std::nearbyint(hz)); }

// A non-empty "errors" member.
bool has_errors(const nlohmann::json& reply) {
  // An absent, null or empty member, such as "errors": [], is no failure.
  const auto errors = reply.find("errors");
  return errors != reply.end() && !errors->is_null() && !errors->empty();
}

}  // namespace

// Zero or less means that a tone is not set. A record with only one of Atone and Btone, or with a
// long tone beside either of them, is neither kind.
UnknownToneKind classify_unknown_tone(const ToneSet& record) {
  if (record.Atone > 0 && record.Btone > 0 && record.longTone <= 0) return UnknownToneKind::two_tone;
  if (record.longTone > 0 && record.Atone <= 0 && record.Btone <= 0) return UnknownToneKind::long_tone;
  return UnknownToneKind::neither;
}

std::string unknown_tone_group_name(const ToneSet& record) {
  switch (classify_unknown_tone(record)) {
    case UnknownToneKind::two_tone:
      return fmt::format("{} - {} ab tone Autodetected", whole_hertz(record.Atone), whole_hertz(record.Btone));
    case UnknownToneKind::long_tone:
      return fmt::format("{} - long tone Autodetected", whole_hertz(record.longTone));
    default:
      return "";
  }
}

void cvn_install_unknown_tone_bridge(const ToneSet& record) {
  const std::string name = unknown_tone_group_name(record);
  if (name.empty()) return;
  // Starts from a fresh ToneSet, so that nothing but the tone pattern is carried over from the
  // record.
  ToneSet bridge;
  bridge.description = name;
  // The five-tone lookups accept only "fivetone" here, so an empty type keeps the bridge out of
  // them.
  bridge.toneType.clear();
  bridge.Active = true;
  // The same tolerance that the mutation requests for the pager group.
  bridge.toneTolerance = 0.02;
  const bool two = classify_unknown_tone(record) == UnknownToneKind::two_tone;
  bridge.Atone = two ? record.Atone : 0;
  bridge.Btone = two ? record.Btone : 0;
  bridge.longTone = two ? 0 : record.longTone;
  bridge.cvn_synthetic_bridge = true;
  // Search and append happen under one hold of the table's lock, so two threads cannot both add
  // the same name. Names are in whole hertz: 1234.6/1500.2 and 1235.3/1499.8 both give "1235 -
  // 1500 ab tone Autodetected", and the second replaces the first. The return inside leaves only
  // the lambda.
  tone_config_dict().with_lock([&](std::vector<ToneSet>& records) {
    for (ToneSet& r : records) {
      if (r.description == name) {
        r = bridge;
        return;
      }
    }
    records.push_back(bridge);
  });
  HLV_INFO("Cvn synthetic ToneConfigDict bridge installed for '{}'", name);
}

std::optional<long long> cvn_get_subscriber_id(const std::string& api_key) {
  const std::string key = trimmed(api_key);
  if (key.empty()) return std::nullopt;
  {
    // Not held during the request below: two callers that both find nothing cached each ask the
    // service, and the later answer stays.
    std::lock_guard<std::mutex> lock(subscriber_mutex);
    if (cached_key == key && cached_id) return cached_id;
  }
  const std::optional<nlohmann::json> reply = run_query("query { getSubscriberAPIKey { subscriberId } }", key);
  if (!reply) {
    HLV_ERROR("Cvn getSubscriberAPIKey: no response");
    return std::nullopt;
  }
  // has_errors must come first: reading "errors" from a const object that lacks it is undefined. A
  // reply that is no object falls through to the missing-id branch.
  if (reply->is_object() && has_errors(*reply)) {
    HLV_ERROR("Cvn getSubscriberAPIKey errors: {}", json_excerpt((*reply)["errors"]));
    return std::nullopt;
  }
  const nlohmann::json* id = nullptr;
  const nlohmann::json* lookup = data_member(*reply, "getSubscriberAPIKey");
  if (lookup != nullptr && lookup->is_object() && lookup->contains("subscriberId")) id = &lookup->at("subscriberId");
  if (id == nullptr) {
    HLV_ERROR("Cvn getSubscriberAPIKey: missing subscriberId in {}", json_excerpt(*reply));
    return std::nullopt;
  }
  // The id may come as 42, 42.0 or "42". Values such as 42.5, "42x", "" or null leave this empty.
  // Floats are limited to 9e15, just below 2^53, up to which a double holds each whole number
  // exactly.
  std::optional<long long> value;
  if (id->is_number_integer()) {
    value = id->get<long long>();
  } else if (id->is_number_float() && std::trunc(id->get<double>()) == id->get<double>() &&
             std::abs(id->get<double>()) < 9e15) {
    value = static_cast<long long>(id->get<double>());
  } else if (id->is_string()) {
    const std::string text = trimmed(id->get<std::string>());
    std::size_t used = 0;
    try {
      const long long parsed = std::stoll(text, &used);
      // stoll stops at the first character it cannot use: "42x" parses as 42 with `used` 2 of 3,
      // and is refused here. Text without a number, or out of range, throws instead.
      if (used == text.size()) value = parsed;
    } catch (const std::exception&) {
    }
  }
  if (!value) {
    HLV_ERROR("Cvn getSubscriberAPIKey: invalid subscriberId {}", json_excerpt(*id));
    return std::nullopt;
  }
  {
    std::lock_guard<std::mutex> lock(subscriber_mutex);
    // Reached only with a valid id, so a failed lookup is not remembered and the next call asks
    // again.
    cached_key = key;
    cached_id = value;
  }
  HLV_INFO("Cvn subscriberId resolved and cached: {}", *value);
  return value;
}

void forget_subscriber_id() {
  std::lock_guard<std::mutex> lock(subscriber_mutex);
  cached_key.clear();
  cached_id.reset();
}

std::string cvn_build_save_pager_group_mutation_unknown(long long subscriber_id, const std::string& name,
                                                        bool is_ab, double atone, double btone,
                                                        double longtone) {
  // Only the tones of the chosen kind are written; the other arguments are ignored. With is_ab,
  // 1234.6 and 1500.2 become "atone: 1235" and "btone: 1500".
  const std::string tones =
      is_ab ? fmt::format("type: \"ab tone\", atone: {}, atonelength: 0.6, btone: {}, btonelength: 1.5",
                          whole_hertz(atone), whole_hertz(btone))
            : fmt::format("type: \"longTone\", longtone: {}, longtonelength: 6", whole_hertz(longtone));
  // Doubled braces are fmt's way of writing a single one. The subscriber id goes in three times:
  // as subscriberId, as author and as the sole entry of Subscribers.
  return fmt::format(
      "mutation {{ savePagerGroup(input: {{ {}, subscriberId: {}, name: \"{}\", tone_tolerance: 0.02, "
      "gaplength: 0, ignore_after: 60, record_delay: 2, record_seconds: 15, release_time: 3, "
      "playback_during_record: 0, authorSubscriberId: {}, isActive: true, isSharedPagerGroup: false, "
      "createDate: \"{}\", Subscribers: [{}] }}) {{ name }} }}",
      tones, subscriber_id, cvn_graphql_escape_string(name), subscriber_id,
      cvn_graphql_escape_string(cvn_iso_create_date_utc()), subscriber_id);
}

void cvn_try_create_pager_group_from_unknown_tone(const ToneSet& record) {
  // One copy of the settings serves the whole attempt, so a change during the requests does not
  // mix old and new values.
  const Settings s = current_settings();
  if (s.create_cvn_pager_group_on_unknown_tone == 0 || s.unknown_tone_detection_enabled == 0) return;
  const std::string key = trimmed(s.cvn_api_key);
  if (key.empty()) {
    HLV_WARNING("create_cvn_pager_group_on_unknown_tone enabled but cvn_api_key is empty; skipping");
    return;
  }
  if (!record.unknown_tone) return;
  const UnknownToneKind kind = classify_unknown_tone(record);
  if (kind == UnknownToneKind::neither) {
    HLV_WARNING("Cvn unknown pager group: could not classify as AB or long (Atone={} Btone={} longTone={})",
                record.Atone, record.Btone, record.longTone);
    return;
  }
  const std::optional<long long> subscriber = cvn_get_subscriber_id(key);
  // The lookup has already logged its reason.
  if (!subscriber) return;
  const std::string name = unknown_tone_group_name(record);
  const std::string mutation = cvn_build_save_pager_group_mutation_unknown(
      *subscriber, name, kind == UnknownToneKind::two_tone, record.Atone, record.Btone, record.longTone);
  HLV_INFO("Cvn savePagerGroup (unknown tone): name='{}'", name);
  const std::optional<nlohmann::json> reply = run_query(mutation, key);
  if (!reply) {
    HLV_ERROR("Cvn savePagerGroup: no response for unknown tone");
    return;
  }
  if (reply->is_object() && has_errors(*reply)) {
    HLV_ERROR("Cvn savePagerGroup errors: {}", json_excerpt((*reply)["errors"]));
    return;
  }
  const nlohmann::json* saved = data_member(*reply, "savePagerGroup");
  // Null, false and an empty object, array or string all mean that nothing was saved, even though
  // the reply lists no errors.
  const bool truthy = saved != nullptr && !saved->is_null() && !(saved->is_boolean() && !saved->get<bool>()) &&
                      !((saved->is_object() || saved->is_array() || saved->is_string()) && saved->empty());
  if (!truthy) {
    HLV_ERROR("Cvn savePagerGroup: unexpected response {}", json_excerpt(*reply));
    return;
  }
  // Used for the log line only: the name sent stands in when the reply carries none as a string.
  std::string saved_name = name;
  if (saved->is_object() && saved->contains("name") && (*saved)["name"].is_string()) {
    saved_name = (*saved)["name"].get<std::string>();
  }
  HLV_INFO("Cvn savePagerGroup succeeded for unknown tone: name='{}'", text_excerpt(saved_name));
}

void cvn_unknown_tone_worker(const ToneSet& record) {
  try {
    cvn_try_create_pager_group_from_unknown_tone(record);
  } catch (...) {
    HLV_EXCEPTION("Cvn unknown-tone pager group creation failed");
  }
}

void install_unknown_tone_group_hooks() {
  // Changes a copy of the current hooks and puts it back, which keeps those set by other
  // installers. Installers must run one after another, or the later write drops what the other
  // added.
  AlertHooks hooks = alert_hooks();
  hooks.cvn_install_unknown_tone_bridge = [](const ToneSet& record) { cvn_install_unknown_tone_bridge(record); };
  // Takes the record by value, so the worker has its own copy, independent of the caller's.
  hooks.cvn_unknown_tone_worker = [](ToneSet record) { cvn_unknown_tone_worker(record); };
  set_alert_hooks(std::move(hooks));
}

}  // namespace halvora
