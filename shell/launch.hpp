// The last step of start-up: where the detection loop runs. With a tray, the tray owns the main
// thread and the loop runs beside it; without one, the loop runs on the main thread.
#pragma once

#include "core/loop_duties.hpp"

namespace halvora {

// Linux: the GTK/AppIndicator tray, else the portable tray, else no tray; every failure is
// logged and the next choice taken, so the detection loop always runs. Returns only when the
// detection loop failed beside a tray without ending the process: the exit status.
int run_linux_tray_or_fallback(const LoopDuties& duties);

// The launch of this platform.
int launch_main_loop(const LoopDuties& duties);

}  // namespace halvora
