// The tray as the rest of the program sees it: which tray runs, its menu label, the label
// update after a settings save, the Quit action and the stop at shutdown.
#pragma once

#include <string>

namespace halvora {

// Which tray is running: "none" (no tray), "gtk" (GTK 3 with an AppIndicator) or "portable"
// (a GTK status icon in the desktop's notification area, for desktops without AppIndicator).
enum class TrayBackend { none, gtk, portable };

TrayBackend tray_backend();
void set_tray_backend(TrayBackend backend);
const char* tray_backend_name(TrayBackend backend);

// "Open Halvora GUI " followed by the instance id (ends in a space for an empty id).
std::string tray_menu_label(const std::string& instance_id);
// The same for the current settings.
std::string tray_menu_label();

// After a settings save: gives the running tray's menu the label of the current instance id.
// Never throws; may be called from any thread.
void update_icon_menu();

// The GTK tray's "Quit" item: asks the detection loop to shut down.
void shutdown_requested_set_true();

// Called by the detection loop's shutdown just before the process exits: stops the tray.
// Never throws.
void tray_stop_after_shutdown();

}  // namespace halvora
