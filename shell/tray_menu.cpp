/*
 * Remembers which tray is in use and passes label changes and the stop on to that tray's own
 * functions. With no tray, both requests do nothing. Whoever starts a tray must record it through
 * set_tray_backend first, or these requests go to the wrong place.
 */
#include "shell/tray_menu.hpp"

#include <atomic>

#include "core/loop_state.hpp"
#include "core/settings.hpp"
#include "shell/gtk_tray.hpp"
#include "shell/portable_tray.hpp"

namespace halvora {

namespace {
// Atomic because the thread that starts the tray writes it while other threads may read it.
std::atomic<TrayBackend> running_tray_backend{TrayBackend::none};
}  // namespace

TrayBackend tray_backend() { return running_tray_backend.load(); }

void set_tray_backend(TrayBackend backend) { running_tray_backend = backend; }

const char* tray_backend_name(TrayBackend backend) {
  switch (backend) {
    case TrayBackend::gtk:
      return "gtk";
    case TrayBackend::portable:
      return "portable";
    case TrayBackend::none:
      break;
  }
  return "none";
}

std::string tray_menu_label(const std::string& instance_id) { return "Open Halvora GUI " + instance_id; }

std::string tray_menu_label() { return tray_menu_label(current_settings().instance_id); }

void update_icon_menu() {
  try {
    switch (tray_backend()) {
      case TrayBackend::gtk:
        // The label is built from the settings here, on the calling thread; the tray receives
        // finished text.
        gtk_tray_set_label(tray_menu_label());
        break;
      case TrayBackend::portable:
        portable_tray_set_label(tray_menu_label());
        break;
      case TrayBackend::none:
        break;
    }
  } catch (...) {
  }
}

// Sets the flag and returns at once, so the menu handler does not wait for the shutdown.
void shutdown_requested_set_true() { shutdown_requested = true; }

void tray_stop_after_shutdown() {
  try {
    switch (tray_backend()) {
      case TrayBackend::gtk:
        gtk_tray_quit();
        break;
      case TrayBackend::portable:
        portable_tray_stop();
        break;
      case TrayBackend::none:
        break;
    }
  } catch (...) {
  }
}

}  // namespace halvora
