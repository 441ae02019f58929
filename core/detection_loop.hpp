// The detection loop: one block per cycle, with the periodic duties of the program.
#pragma once

#include "core/loop_duties.hpp"

namespace halvora {

struct LoopTimers {
  double last_tone_update = 0;
  double last_clear_time = 0;
  double last_log_heartbeat = 0;
  double last_redundant_update = 0;
  double last_audio_data_event = 0;
  double last_fivetone_process = 0;
};

inline constexpr double FIVETONE_PROCESS_INTERVAL = 0.02;

// Sets the timers that start with the end of start-up.
void set_loop_start_times(double now);

// The prelude, the cycles until shutdown_requested is set, and the shutdown sequence, which
// ends the process with status 0. Never returns.
[[noreturn]] void start(const LoopDuties& duties);

// The cycles alone: returns when shutdown_requested is set (or a failed stream restart set it).
void run_detection_cycles(const LoopDuties& duties, LoopTimers& timers);

}  // namespace halvora
