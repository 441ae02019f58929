#include "shell/launch.hpp"

#include "core/detection_loop.hpp"
#include "core/logging.hpp"
#include "shell/gtk_tray.hpp"
#include "shell/portable_tray.hpp"
#include "shell/tray_menu.hpp"

namespace halvora {

int run_linux_tray_or_fallback(const LoopDuties& duties) {
  try {
    return run_linux_tray_gtk(duties);
  } catch (...) {
    HLV_EXCEPTION("GTK/AppIndicator tray failed; trying the portable tray next");
  }
  try {
    return run_portable_tray(duties);
  } catch (...) {
    HLV_EXCEPTION("Portable tray failed; starting without a tray");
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
