// Redundancy's place in the program: reading "redundant.cfg" and clearing the tracking files at
// start-up, the alert pipeline's tracking update and delayed duplicate check, and the detection
// loop's heartbeat and peer check.
#pragma once

#include "core/loop_duties.hpp"

namespace halvora {

// Start-up: reads the redundancy file when it exists and clears the tone tracking file. A bad
// file leaves redundancy off ("Error in redundant config processing"); a clearing failure is
// logged and redundancy stays on.
void load_redundancy();

// Connects the alert hooks (keeping the others) and the loop's redundancy duties.
void install_redundancy(LoopDuties& duties);

}  // namespace halvora
