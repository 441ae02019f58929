/*
 * Sends alerts to the service in two stages: a prealert without audio, whose returned id is kept,
 * and later the recording, which names that id when there is one. install_corvane_alert_hooks
 * connects both stages to the alert code. The prealert is tried once and reports failure as an
 * empty id, while the audio alert is queued as a background task and retried with growing waits.
 * Both build a GraphQL mutation as text, so the ids and dates placed in it are escaped first.
 */
#include "corvane/service_alerts.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "alerts/alert_hooks.hpp"
#include "alerts/task_pool.hpp"
#include "core/base64.hpp"
#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "core/text_excerpt.hpp"
#include "corvane/service_client.hpp"

namespace halvora {

namespace {

// Compared for exact equality with the pagerGroup member of a reply, so the wording must match the
// service's letter for letter.
constexpr const char* CLOCK_REJECTED = "HLV received date must not be older than 10 minutes";
constexpr int AUDIO_ALERT_ATTEMPTS = 10;
// Seconds to wait after the first, second and later failures; together they make 600 seconds.
constexpr double AUDIO_ALERT_WAITS[AUDIO_ALERT_ATTEMPTS] = {10, 20, 30, 60, 60, 60, 60, 60, 120, 120};

// An id as text: a string as it is, a number in its JSON form, none for null or absent.
std::string id_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return "";
}

// Binary mode keeps the bytes as they are on disk, which matters for audio that is about to be
// encoded.
std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream content;
  content << in.rdbuf();
  if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path);
  return content.str();
}

// The _id argument appears only when a prealert id is known. The audio goes in unescaped because
// base64 text contains no quotes or backslashes. Doubled braces are how fmt writes a single one.
std::string audio_alert_mutation(const std::string& pager_group_id, double alert_time,
                                 const std::string& audio, const std::string& prealert_id) {
  std::string arguments;
  if (!prealert_id.empty()) arguments = fmt::format("_id: \"{}\", ", cvn_graphql_escape_string(prealert_id));
  arguments += fmt::format("hlvReceivedDate: \"{}\", pagerGroup: [\"{}\"], audio: \"{}\"",
                           cvn_graphql_escape_string(cvn_received_date(alert_time)),
                           cvn_graphql_escape_string(pager_group_id), audio);
  return fmt::format("mutation {{ addAlert({}) {{ _id textAlert pagerGroup audioUrl subscriberId }} }}",
                     arguments);
}

}  // namespace

// No reply, or one without addAlert, is an ordinary failure, while an addAlert that is not an
// object throws. The clock check comes before acceptance because that rejection also arrives as an
// object, with the message in place of the pager group.
PrealertAnswer read_prealert_answer(const std::optional<nlohmann::json>& reply) {
  const nlohmann::json* added = reply ? data_member(*reply, "addAlert") : nullptr;
  if (added == nullptr) return {PrealertAnswer::Outcome::failed, ""};
  if (!added->is_object()) throw std::runtime_error("addAlert is " + json_excerpt(*added));
  if (added->value("pagerGroup", nlohmann::json()) == CLOCK_REJECTED) {
    return {PrealertAnswer::Outcome::clock_rejected, ""};
  }
  // An answer without an _id still counts as accepted, with an empty id.
  return {PrealertAnswer::Outcome::accepted, id_text(added->value("_id", nlohmann::json()))};
}

bool audio_alert_accepted(const std::optional<nlohmann::json>& reply) {
  // The search runs over the whole compact text, keys and values alike, so a reply with an
  // "errors" list is not accepted. Replacing invalid UTF-8 keeps dump from throwing.
  return reply && reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).find("error") ==
                      std::string::npos;
}

// Each failure, exceptions derived from std::exception included, is logged and ends in an empty
// id, with which the audio alert can still be sent later.
std::string Cvn_prealert(const std::string& pager_group_id, double alert_time, const std::string& api_key) {
  try {
    const std::string query = fmt::format(
        "mutation {{ addAlert(hlvReceivedDate: \"{}\", pagerGroup: [\"{}\"]) "
        "{{ _id textAlert pagerGroup subscriberId }} }}",
        cvn_graphql_escape_string(cvn_received_date(alert_time)), cvn_graphql_escape_string(pager_group_id));
    HLV_DEBUG("[CVN_PREALERT] Sending query: {}", query);
    const std::optional<nlohmann::json> result = run_query(query, api_key);
    HLV_DEBUG("[CVN_PREALERT] Result: {}", result ? json_excerpt(*result) : "0");
    const PrealertAnswer answer = read_prealert_answer(result);
    if (answer.outcome == PrealertAnswer::Outcome::clock_rejected) {
      HLV_ERROR("[CVN_PREALERT] Cvn rejected prealert: computer clock is too far behind server. "
                "Correct the system time (within 10 minutes of the Cvn server) and try again.");
      // The status line repeats the logged error because the remedy, setting the clock, is up to
      // the operator.
      try_emit_status_line(
          "ERROR: Cvn prealert rejected - system clock is too far behind server. Set your "
          "computer's time correctly (within 10 min of server).\n");
      return "";
    }
    if (answer.outcome == PrealertAnswer::Outcome::accepted) {
      HLV_INFO("[CVN_PREALERT] Successfully sent Cvn prealert, ID: {}", answer.id.empty() ? "0" : text_excerpt(answer.id));
      return answer.id;
    }
    HLV_WARNING("[CVN_PREALERT] Error in result: {}", result ? json_excerpt(*result) : "0");
  } catch (const std::exception& e) {
    HLV_EXCEPTION(fmt::format("[CVN_PREALERT] Exception occurred: {}", e.what()));
  }
  return "";
}

// The environment variable, when it starts with a number from 0 to 120, replaces the whole table.
// Otherwise failures picks the entry: 1 gives 10 seconds, 4 gives 60 and 10 gives 120; the clamp
// keeps other counts inside the table.
double audio_alert_wait(int failures) {
  if (const char* text = std::getenv("HALVORA_TEST_CVN_RETRY_SECONDS")) {
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    // NaN fails both comparisons, so it falls through to the table like a text without a number.
    if (end != text && seconds >= 0 && seconds <= 120) return seconds;
  }
  return AUDIO_ALERT_WAITS[std::clamp(failures, 1, AUDIO_ALERT_ATTEMPTS) - 1];
}

int Cvn_audioalert(const std::string& pager_group_id, double alert_time, const std::string& audio_file,
                   const std::string& api_key, const std::string& prealert_id) {
  // Read and encoded once, before the attempts, so retries do not depend on the file still being
  // there. A file that cannot be read throws out of the function without any attempt.
  const std::string audio = base64_encode(read_whole_file(audio_file));
  for (int failures = 0; failures < AUDIO_ALERT_ATTEMPTS;) {
    try {
      if (!prealert_id.empty()) {
        HLV_INFO("using prealert_id to send audio");
      } else {
        HLV_WARNING("no prealert_id to use, sending audio without it");
      }
      // Each attempt sends the original alert time, not the time of the retry.
      const std::string query = audio_alert_mutation(pager_group_id, alert_time, audio, prealert_id);
      const std::optional<nlohmann::json> result = run_query(query, api_key);
      if (audio_alert_accepted(result)) {
        HLV_INFO("successfully sent Cvn audio alert");
        return 255;
      }
      HLV_ERROR("Cvn audio alert error while sending");
      // The query holds the entire encoded recording, so only an excerpt is logged.
      HLV_ERROR("Query: {}", text_excerpt(query));
      HLV_ERROR("Result: {}", result ? json_excerpt(*result) : "0");
    } catch (...) {
      // An exception counts as a failed attempt like a refused reply, and the loop goes on to wait
      // and retry.
      HLV_EXCEPTION("Cvn audio alert error while sending");
    }
    ++failures;
    const double wait = audio_alert_wait(failures);
    HLV_WARNING("Cvn audio alert failed, retry attempt {} in {} seconds", failures, wait);
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
  }
  HLV_ERROR("Cvn audio alert failed to send");
  return 10;
}

void send_cvn_audio_alert_for_pager_group(const PagerGroup& group, const std::string& audio_file) {
  try {
    if (group.description.rfind("UNKNOWN_", 0) == 0) {
      HLV_INFO("Skipping Cvn audio alert for unknown tone: {}", group.description);
      return;
    }
    const std::optional<ToneSet> record = Alert::get_tone_dict_for_pager_group(group);
    const std::string key = current_settings().cvn_api_key;
    // Without an account key, a tone record or a tone id there is nobody to address, so nothing is
    // sent.
    if (key.empty() || !record || record->cvnToneId.empty()) return;
    // The id is taken as it stands now; one that arrives after queuing is not used by this alert.
    const std::string prealert_id = group.cvn_prealert_id;
    if (prealert_id.empty()) {
      HLV_INFO("Sending Cvn audio alert without prealert_id (prealert may still be in progress) for {}",
               group.description);
    } else {
      HLV_INFO("Sending Cvn audio alert with prealert_id={} for {}", text_excerpt(prealert_id), group.description);
    }
    // The task may run after this function has returned, so it owns copies of what it needs and
    // refers to neither group nor record.
    run_async("Cvn_audioalert", [id = record->cvnToneId, time = group.alert_time, audio_file, key,
                                 prealert_id] { Cvn_audioalert(id, time, audio_file, key, prealert_id); });
    HLV_INFO("Cvn audio alert queued for {} (completion will be logged by worker)", group.description);
  } catch (...) {
    HLV_EXCEPTION("Cvn audio alert error while sending");
  }
}

void install_corvane_alert_hooks() {
  // Starts from the hooks already installed and replaces two of them, so the others stay in place.
  AlertHooks hooks = alert_hooks();
  hooks.cvn_prealert = [](const std::string& id, double alert_time, const std::string& key) {
    return Cvn_prealert(id, alert_time, key);
  };
  hooks.send_cvn_audio_alert_for_pager_group = [](const Alert&, const PagerGroup& group, const ToneSet&,
                                                  const std::string& mp3) {
    send_cvn_audio_alert_for_pager_group(group, mp3);
  };
  set_alert_hooks(std::move(hooks));
}

}  // namespace halvora
