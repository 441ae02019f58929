// Where a recognised page goes: `handle_tone_detection` runs on a thread of its own with a
// copy of the tone-set record.
#pragma once

#include "recognition/tone_set.hpp"

namespace halvora {

// Starts handle_tone_detection(record) on a new thread that nobody waits for.
void hand_over_detection(const ToneSet& record);

// The alert pipeline's entry. Until recording and notifications are part of the build it holds
// the set back for its ignore time (so one page is reported once) and logs the detection.
void handle_tone_detection(ToneSet record);

}  // namespace halvora
