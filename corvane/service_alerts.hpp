// Alerts reported to the Corvane dispatch service: the pre-alert as soon as a linked tone set is
// heard, and the audio alert with the recorded message once its MP3 exists.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "alerts/alert.hpp"

namespace halvora {

// What the service answered to a pre-alert (the reply, none when the query failed): accepted
// with the pre-alert's id ("" when it gave none), refused for the computer's clock, or failed
// (no addAlert in the reply). Throws when addAlert is there but not an object.
struct PrealertAnswer {
  enum class Outcome { accepted, clock_rejected, failed };
  Outcome outcome;
  std::string id;
};
PrealertAnswer read_prealert_answer(const std::optional<nlohmann::json>& reply);

// True when the service took an audio alert: a reply whose text holds no "error".
bool audio_alert_accepted(const std::optional<nlohmann::json>& reply);

// Posts the pre-alert for one pager group; its id, or "" (none) on any failure (logged).
std::string Cvn_prealert(const std::string& pager_group_id, double alert_time, const std::string& api_key);

// Posts the audio alert (the file read once, as Base64) with up to ten attempts on the wait
// table; 255 on success, 10 when it gives up. Throws when the file cannot be read.
int Cvn_audioalert(const std::string& pager_group_id, double alert_time, const std::string& audio_file,
                   const std::string& api_key, const std::string& prealert_id);

// The seconds waited after the n-th failed audio-alert attempt (n from 1 to 10). The test
// setting HALVORA_TEST_CVN_RETRY_SECONDS replaces every wait (the project's tests only).
double audio_alert_wait(int failures);

// Queues the audio alert of one pager group on the task pool when the account key is set and
// the tone set is linked to a pager group; unknown tones get none. Never throws.
void send_cvn_audio_alert_for_pager_group(const PagerGroup& group, const std::string& audio_file);

// Installs the pre-alert and audio-alert hooks of the alert pipeline.
void install_corvane_alert_hooks();

}  // namespace halvora
