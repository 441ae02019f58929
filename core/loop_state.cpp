/*
 * Defines the shared atomics with their start values: no shutdown asked for, exit status 0.
 */
#include "core/loop_state.hpp"

namespace halvora {

std::atomic<bool> shutdown_requested{false};
std::atomic<int> shutdown_exit_status{0};
std::atomic<double> freq{0.0};
std::atomic<int> max_audio_level_value{0};
std::atomic<bool> ffmpeg_available{false};

}  // namespace halvora
