/*
 * Connects the redundancy code to the detection loop and the alert pipeline through callbacks. The
 * start-up callback parses the settings, stores them and then clears the tracking files; the other
 * callbacks fetch the stored settings anew at each call, so they can be installed before the
 * settings are loaded. An atomic flag keeps peer checks from overlapping.
 */
#include "redundancy/redundancy_hooks.hpp"

#include <atomic>
#include <filesystem>

#include "alerts/alert_hooks.hpp"
#include "core/logging.hpp"
#include "redundancy/duplicate_check.hpp"
#include "redundancy/peer_watch.hpp"
#include "redundancy/redundancy_config.hpp"
#include "redundancy/remote_file.hpp"
#include "redundancy/tracking_file.hpp"

namespace halvora {

namespace {

// Failures end here as log entries, so start-up goes on with redundancy still switched on. In the
// FTP case one try block covers both remote files, which is why its message names both.
void clear_tracking_files(const RedundancyConfig& c) {
  if (c.file_access == "ftp") {
    try {
      clear_remote_tracking_files(c);
      HLV_INFO("successfully cleared remote tone tracking file {} on {}", c.tone_tracking_file, c.ftp_server);
    } catch (...) {
      HLV_EXCEPTION("Could not clear " + c.tone_tracking_file + " or " + c.HLV_tracking_file + " on " +
                    c.ftp_server);
    }
  } else if (c.file_access == "local") {
    try {
      clear_local_tracking_file(c.tone_tracking_file);
      HLV_INFO("successfully cleared {}", c.tone_tracking_file);
    } catch (...) {
      HLV_EXCEPTION("Could not clear " + c.tone_tracking_file);
    }
  } else {
    HLV_WARNING("{}: file_access \"{}\" is neither \"ftp\" nor \"local\"; no tracking file is used",
                REDUNDANCY_FILE, c.file_access);
  }
}

// One heartbeat pass at a time: a pass still waiting for a slow server is not joined by another,
// which could report the same silent peer twice.
std::atomic<bool> check_running{false};

void run_peer_check() {
  // The exchange tests and sets the flag in one step, so of two threads arriving together just one
  // sees false and goes on. The guard below is created after this test; a refused call therefore
  // cannot clear the flag of the running pass.
  if (check_running.exchange(true)) {
    HLV_DEBUG("The previous check of the HLV tracking file is still running");
    return;
  }
  // Cleared however the pass ends: a pass that throws must not stop every later one.
  struct Clear {
    ~Clear() { check_running = false; }
  } clear;
  redundant_HLV_check(redundancy_config());
}

}  // namespace

void load_redundancy() {
  std::error_code error;
  // The error_code overload does not throw; a path that cannot be examined counts as absent and
  // leaves the settings untouched.
  if (!std::filesystem::exists(REDUNDANCY_FILE, error)) return;
  RedundancyConfig config;
  try {
    config = parse_redundancy_config(IniDocument::load(REDUNDANCY_FILE));
  } catch (...) {
    HLV_EXCEPTION("Error in redundant config processing");
    set_redundancy_config(RedundancyConfig{});
    return;
  }
  // Stored before the clearing, so a failure there cannot lose the settings.
  set_redundancy_config(config);
  HLV_INFO("Redundancy on: {} '{}' with a delay of {} seconds, tracking file {} ({})",
           config.redundant_delay == 0 ? "primary" : "backup", config.redundant_instance_alias,
           config.redundant_delay, config.tone_tracking_file, config.file_access);
  clear_tracking_files(config);
}

void install_redundancy(LoopDuties& duties) {
  duties.load_redundancy = load_redundancy;
  duties.redundancy_uses_ftp = [] { return redundancy_config().uses_file_server(); };
  duties.redundant_down_alert_time = [] { return redundancy_config().redundant_down_alert_time; };
  duties.redundant_check = run_peer_check;

  // Starts from the hooks already set and replaces three of them, since set_alert_hooks is given
  // the whole set.
  AlertHooks hooks = alert_hooks();
  hooks.redundancy = [] {
    const RedundancyConfig c = redundancy_config();
    return RedundancyView{c.redundant, static_cast<double>(c.redundant_delay), c.tone_tracking_file};
  };
  hooks.update_tracking_file = queue_tracking_update;
  hooks.delayed_duplicate_check = [](const std::string& description, double alert_time) {
    return redundant_delayed_check(redundancy_config(), description, alert_time);
  };
  set_alert_hooks(std::move(hooks));
}

}  // namespace halvora
