// Halvora: an unattended paging-tone decoder.
#include "alerts/alert.hpp"
#include "alerts/alert_emails.hpp"
#include "alerts/health_alerts.hpp"
#include "alerts/outputs.hpp"
#include "alerts/station_fault_alerts.hpp"
#include "alerts/upload_files.hpp"
#include "audio_input/pulse_hotplug.hpp"
#include "audio_input/topology_refresh.hpp"
#include "core/heap_memory.hpp"
#include "core/live_detection.hpp"
#include "core/loop_duties.hpp"
#include "core/startup.hpp"
#include "corvane/service_alerts.hpp"
#include "corvane/unknown_tone_groups.hpp"
#include "redundancy/redundancy_hooks.hpp"
#include "shell/tray_menu.hpp"
#include "web/http_server.hpp"

int main(int argc, char** argv) {
  halvora::bound_heap_arenas();
  // Duties of subsystems that are not part of this build yet stay empty; the loop skips them.
  halvora::LoopDuties duties;
  halvora::add_detection_duties(duties);
  duties.start_web_server = halvora::web::start_gui_server;
  duties.start_device_listener = halvora::start_audio_hotplug_if_applicable;
  duties.stop_device_listener = halvora::stop_audio_hotplug_if_running;
  duties.process_pending_device_refresh = halvora::process_pending_audio_topology_refresh;
  duties.clear_stale_alerts = halvora::clear_stale_alerts;
  duties.stop_tray = halvora::tray_stop_after_shutdown;
  // The alert list is what the GUI's alert status and the device routes see; the recordings'
  // tone-end wait reads the newest entry of the live detection buffer.
  halvora::install_active_alerts_provider();
  halvora::install_email_hooks();
  halvora::install_upload_hooks();
  halvora::install_corvane_alert_hooks();
  halvora::install_unknown_tone_group_hooks();
  halvora::install_redundancy(duties);
  halvora::install_outputs(duties);
  halvora::install_station_fault_alerts(duties);  // after install_outputs: it follows its look
  halvora::install_health_alerts(duties);
  halvora::set_newest_detection_entry_reader(
      []() -> std::optional<double> { return halvora::live_detector().newest_entry(); });
  return halvora::run_halvora(argc, argv, duties);
}
