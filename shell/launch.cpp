#include "shell/launch.hpp"

#include <cstdlib>

#include "core/detection_loop.hpp"
#include "core/logging.hpp"
#include "shell/gtk_tray.hpp"
#include "shell/portable_tray.hpp"
#include "shell/tray_menu.hpp"

namespace halvora {

namespace {

[[maybe_unused]] bool has_desktop() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

int run_linux_tray_or_fallback(const LoopDuties& duties) {
  // A service on a computer without a desktop has nowhere to show an icon: that is no fault, and
  // the toolkit is not even started.
  if (!has_desktop()) {
    HLV_INFO("No desktop to show a tray icon on (neither DISPLAY nor WAYLAND_DISPLAY is set); "
             "starting without a tray");
    set_tray_backend(TrayBackend::none);
    start(duties);
  }
  // With a desktop, a tray that fails costs the operator the icon, not the station.
  try {
    return run_linux_tray_gtk(duties);
  } catch (...) {
    HLV_WARNING("GTK/AppIndicator tray failed; trying the portable tray next\n{}",
                describe_current_exception());
  }
  try {
    return run_portable_tray(duties);
  } catch (...) {
    HLV_WARNING("Portable tray failed; starting without a tray\n{}", describe_current_exception());
  }
  set_tray_backend(TrayBackend::none);
  start(duties);
}

int launch_main_loop(const LoopDuties& duties) {
#if defined(__linux__)
  return run_linux_tray_or_fallback(duties);
#else
  try {
    return run_portable_tray(duties);
  } catch (...) {
    HLV_EXCEPTION("Error setting up system tray icon");
  }
  set_tray_backend(TrayBackend::none);
  start(duties);
#endif
}

}  // namespace halvora
