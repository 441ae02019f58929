// Start-up: command line, settings, logging, devices and the capture stream, in a fixed
// order, then the detection loop.
#pragma once

#include "core/loop_duties.hpp"

namespace halvora {

// Runs the program. Returns an exit status only when start-up ends early (--version,
// --help, a bad option, a missing or unreadable settings file); otherwise the detection loop
// ends the process itself.
int run_halvora(int argc, const char* const* argv, const LoopDuties& duties);

}  // namespace halvora
