// The live detector of the detection loop, fed from the capture or network input.
#pragma once

#include "core/detector.hpp"
#include "core/loop_duties.hpp"

namespace halvora {

// Created on first use with the block size and band fixed at start-up, matching against the
// process-wide tone table and sending its events to the GUI.
Detector& live_detector();

// Fills the loop's recognition duties: tone loading, noise floor, detection with hand-over of
// every match, five-tone decoding and the expiry of unknown-tone reports.
void add_detection_duties(LoopDuties& duties);

}  // namespace halvora
