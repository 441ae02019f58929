// Tone sets from the Corvane account: the account's pager groups become the sections of
// "tones.cfg" (fields that exist only locally are kept, matched by cvn_tone_id), the service's
// polling period becomes update_interval (within the settings' range), and the tone table is
// re-read.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/ini.hpp"

namespace halvora {

// The range of update_interval the settings allow, in minutes.
inline constexpr double MIN_UPDATE_INTERVAL = 0.5;
inline constexpr double MAX_UPDATE_INTERVAL = 1440;

// What a sync reply asks for: the pager-group list (inside `reply`) and the polling period in
// seconds. Throws when the reply lacks either or the period is not a positive number.
struct SyncReply {
  const nlohmann::json* pager_groups;
  double polling_seconds;
};
SyncReply read_sync_reply(const nlohmann::json& reply);

// The update_interval (minutes) for a polling period (seconds), kept within the settings' range.
double update_interval_for_polling(double polling_seconds);

// The sections built from the service's pager-group list, with the local fields of `existing`
// kept by cvn_tone_id. Throws when a pager group lacks a member or holds a value that cannot be
// written.
IniDocument build_tone_sections(const nlohmann::json& pager_groups, const IniDocument& existing);

// One synchronisation: the query, the polling period (a WARNING when it is out of range),
// "tones.cfg" rewritten whole, then readtones (also after a failure, which leaves "tones.cfg" as
// it was). Never throws.
void cvn_updatetones(const std::string& folder = "");

// The tone refresh: the synchronisation when an account key is set, else a re-read of the
// tone file. One runs at a time: a call while one runs returns at once, and the running one
// refreshes once more when done. Never throws.
void updatetones();

}  // namespace halvora
