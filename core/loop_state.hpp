// Values the detection loop shares with other threads: single values, replaced whole.
#pragma once

#include <atomic>

namespace halvora {

// Set once to true to end the process; the loop tests it at the top of every cycle.
extern std::atomic<bool> shutdown_requested;
// The status the process ends with: 0, or 1 when it stops because its audio input failed.
extern std::atomic<int> shutdown_exit_status;
// Last frequency estimate (0 for a quiet block) and the level of the last block.
extern std::atomic<double> freq;
extern std::atomic<int> max_audio_level_value;
// ffmpeg could be run at start-up.
extern std::atomic<bool> ffmpeg_available;

}  // namespace halvora
