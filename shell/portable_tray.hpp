// The second tray kind, for desktops without AppIndicator: a GTK status icon in the desktop's
// notification area (XEmbed), named "mon", with one menu item that a click on the icon runs.
#pragma once

#include <string>

#include "core/loop_duties.hpp"

namespace halvora {

// Shows the icon (image "Halvora.ico" of the working directory), runs GTK's main loop on this
// thread and the detection loop on a thread of its own. Throws when the icon cannot be set up
// (no GTK in this build, no display), before the detection loop has started. Returns only when
// the detection loop failed without ending the process: the exit status.
int run_portable_tray(const LoopDuties& duties);

// Schedules the replacement of the icon's menu by one carrying `label`, and the new title.
void portable_tray_set_label(const std::string& label);

// Schedules hiding the icon and the quit of GTK's main loop.
void portable_tray_stop();

}  // namespace halvora
