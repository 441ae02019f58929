// Where a recognised page goes: Alert::handle_tone_detection runs on a thread of its own with a
// copy of the tone-set record.
#pragma once

#include "recognition/tone_set.hpp"

namespace halvora {

// Starts Alert::handle_tone_detection(record) on a new thread that nobody waits for.
void hand_over_detection(const ToneSet& record);

}  // namespace halvora
