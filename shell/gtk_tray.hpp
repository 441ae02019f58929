// The Linux tray: an AppIndicator (Ayatana, else the older AppIndicator) with GTK 3.
#pragma once

#include <filesystem>
#include <string>

#include "core/loop_duties.hpp"

namespace halvora {

// "resources/Halvora.png" below the program's folder, else below the working directory.
// Throws std::runtime_error("Halvora tray PNG not found (resources/Halvora.png)") when neither
// holds it.
std::filesystem::path find_tray_png();

// Sets up the indicator, runs GTK's main loop on this thread and the detection loop on the
// thread "Halvora-main". Throws when the tray cannot be set up (no AppIndicator in this build,
// no display, no tray image), before the detection loop has started. Returns only when the
// detection loop failed without ending the process: the exit status.
int run_linux_tray_gtk(const LoopDuties& duties);

// Schedules on GTK's main loop the change of the menu's open item (and the indicator's title)
// to `label`; callable from any thread.
void gtk_tray_set_label(const std::string& label);

// Schedules the quit of GTK's main loop; callable from any thread.
void gtk_tray_quit();

}  // namespace halvora
