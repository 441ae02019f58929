// What the detection loop asks of the other subsystems. Each duty is optional: an empty
// function means the subsystem is not part of this build yet, and the loop skips that step.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/settings.hpp"

namespace halvora {

struct LoopDuties {
  // First tone load at start-up and the periodic refresh (tone file or the service sync).
  std::function<void()> update_tones;
  // Start-up: read the redundancy file and clear the tracking files.
  std::function<void()> load_redundancy;
  // Loop prelude: start the web server (returns after it is up).
  std::function<void()> start_web_server;
  // Every 300 s; the unknown-tone reports are timed by the audio time of the last block.
  std::function<void()> clear_stale_alerts;
  std::function<void(double audio_time)> clear_expired_unknown_detections;
  // Per block duties get the settings the cycle read once, and the audio time at the end of
  // the block: the wall clock at the start, moved on by the duration of every block read (the
  // detector times tones by the audio, also when a backlog is read faster than real time).
  // The noise floor follows the block level.
  std::function<void(int level, const Settings& s)> update_noise_floor_filter;
  // Per block: threshold decision, frequency estimate, detection buffer, matching. May window
  // the block in place; the five-tone pass then sees the windowed block.
  std::function<void(std::vector<int16_t>& block, int level, const Settings& s, double audio_time)>
      detect;
  // Redundancy: true when redundancy is on with file access "ftp"; the check runs on a new thread.
  std::function<bool()> redundancy_uses_ftp;
  std::function<double()> redundant_down_alert_time;
  std::function<void()> redundant_check;
  // Five-tone decoding of the block.
  std::function<bool()> has_fivetone_groups;
  std::function<void(const std::vector<int16_t>& block, int level, const Settings& s,
                     double audio_time)>
      process_fivetone;
  // Device-change listener (platforms that have one) and the tray.
  std::function<void()> start_device_listener;
  std::function<void()> stop_device_listener;
  // Start of every cycle: run a device refresh that device changes have asked for, unless
  // alerts are active (it then waits for a later cycle).
  std::function<void()> process_pending_device_refresh;
  std::function<void()> stop_tray;
  // Every cycle: the outputs look at their file (they keep their own pace).
  std::function<void()> watch_outputs;
  // Per block, after the frequency estimate: the audio's health (level 0: only zero samples).
  std::function<void(int level)> observe_audio_health;
};

}  // namespace halvora
