// Tone sets from the Corvane account: the account's pager groups become the sections of
// "tones.cfg" (fields that exist only locally are kept, matched by cvn_tone_id), the service's
// polling period becomes update_interval, and the tone table is re-read.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/ini.hpp"

namespace halvora {

// The sections built from the service's pager-group list, with the local fields of `existing`
// kept by cvn_tone_id. Throws when a pager group lacks a member or holds a value that cannot be
// written.
IniDocument build_tone_sections(const nlohmann::json& pager_groups, const IniDocument& existing);

// One synchronisation: the query, the polling period, "tones.cfg" rewritten whole, then
// readtones (also after a failure, which leaves "tones.cfg" as it was). Never throws.
void cvn_updatetones(const std::string& folder = "");

// The tone refresh: the synchronisation when an account key is set, else a re-read of the
// tone file. Never throws.
void updatetones();

}  // namespace halvora
