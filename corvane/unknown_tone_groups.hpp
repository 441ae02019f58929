// New pager groups for tones that match no tone set: when the station hears an unknown two-tone
// or long-tone pattern, it creates a pager group for it in the Corvane account, and meanwhile a
// bridge entry in the tone table keeps the same pattern from being reported again.
#pragma once

#include <optional>
#include <string>

#include "recognition/tone_set.hpp"

namespace halvora {

enum class UnknownToneKind { two_tone, long_tone, neither };
UnknownToneKind classify_unknown_tone(const ToneSet& record);

// "1235 - 1500 ab tone Autodetected" or "900 - long tone Autodetected" (whole hertz, halves to
// the even neighbour); empty for neither kind.
std::string unknown_tone_group_name(const ToneSet& record);

// Puts the bridge entry for the record's pattern into the tone table (replacing one of the same
// name); nothing for a record of neither kind.
void cvn_install_unknown_tone_bridge(const ToneSet& record);

// The account's subscriber id, asked for once per key and kept; none on failure (logged).
std::optional<long long> cvn_get_subscriber_id(const std::string& api_key);
// Forgets the kept subscriber id (tests).
void forget_subscriber_id();

std::string cvn_build_save_pager_group_mutation_unknown(long long subscriber_id, const std::string& name,
                                                        bool is_ab, double atone, double btone,
                                                        double longtone);

void cvn_try_create_pager_group_from_unknown_tone(const ToneSet& record);
// The worker thread's body: the attempt, any failure logged.
void cvn_unknown_tone_worker(const ToneSet& record);

// Installs the bridge and worker hooks of the alert pipeline.
void install_unknown_tone_group_hooks();

}  // namespace halvora
