#include "core/detection_loop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "audio_input/capture_stream.hpp"
#include "core/audio_clock.hpp"
#include "core/block_level.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/heap_memory.hpp"
#include "core/housekeeping.hpp"
#include "core/loop_cadence.hpp"
#include "core/logging.hpp"
#include "core/loop_state.hpp"
#include "core/service_notify.hpp"
#include "core/settings.hpp"

namespace halvora {

namespace {

LoopTimers start_timers;

// True while the tone refresh thread runs (set by the loop, cleared by that thread).
std::atomic<bool> tone_refresh_running{false};

// Starts `work` on a thread of its own that nobody waits for; `done` runs after it, on that
// thread, or at once when the thread cannot be started.
void run_detached(const std::function<void()>& work, const std::function<void()>& done = {}) {
  try {
    std::thread([work, done] {
      try {
        work();
      } catch (...) {
        HLV_EXCEPTION("Error in background duty");
      }
      if (done) done();
    }).detach();
  } catch (...) {
    HLV_EXCEPTION("Error starting background duty");
    if (done) done();
  }
}

// The tone refresh on a thread of its own, one at a time: a refresh that falls due while the
// previous one still runs (a slow service) is left out.
void start_tone_refresh(const std::function<void()>& update_tones) {
  if (tone_refresh_running.exchange(true)) {
    HLV_DEBUG("The previous tone refresh is still running: this one is left out");
    return;
  }
  run_detached(update_tones, [] { tone_refresh_running = false; });
}

// After a failed read: reopen the capture stream. Returns false when the restart failed and
// the process must shut down.
bool recover_from_read_error(const std::exception& e) {
  max_audio_level_value = 0;
  HLV_WARNING("Error recording audio, will retry: {}", e.what());
  if (network_mode()) return true;  // network reads need no stream; the next cycle reads again
  HLV_INFO("Attempting to restart audio stream after recording error");
  try {
    close_audio_stream();
    start_audio_stream_safe();
    HLV_INFO("Audio stream restarted successfully");
    return true;
  } catch (const std::exception& restart_e) {
    HLV_ERROR("Failed to restart audio stream: {}", restart_e.what());
    HLV_EXCEPTION("Audio stream restart failed - shutting down");
    // A station that lost its input ends as a failure, so that a service manager restarts it.
    shutdown_exit_status = 1;
    shutdown_requested = true;
    return false;
  }
}

void emit_audio_data(LoopTimers& timers, int level) {
  const double now = unix_time();
  if (now - timers.last_audio_data_event <= 0.2) return;
  try {
    const double f = freq.load();
    nlohmann::json data;
    if (f > 0)
      data["frequency"] = std::round(f * 10.0) / 10.0;
    else
      data["frequency"] = 0;
    data["audio_level"] = level;
    emit_event("audio_data", data);
    timers.last_audio_data_event = now;
  } catch (const std::exception& e) {
    HLV_DEBUG("Socket.IO emit error: {}", e.what());
  }
}

[[noreturn]] void shutdown_sequence(const LoopDuties& duties) {
  HLV_INFO("Shutting down gracefully...");
  notify_service_stopping();
  try {
    if (duties.stop_device_listener) duties.stop_device_listener();
  } catch (...) {
  }
  try {
    if (auto source = udp_audio_source()) {
      if (release_loop_subscription()) HLV_INFO("Main thread unsubscribed from UDP audio stream");
      source->stop();  // a raw source logs "UDP Audio Source stopped" itself
      if (source->protocol() != "raw") HLV_INFO("UDP Audio Source stopped");
    }
  } catch (...) {
  }
  terminate_audio();
  try {
    if (duties.stop_tray) duties.stop_tray();
  } catch (...) {
  }
  program_logger().flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(shutdown_exit_status.load());
}

}  // namespace

namespace {
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

void set_loop_start_times(double now) {
  start_timers.last_tone_update = now;
  start_timers.last_log_heartbeat = now;
  start_timers.last_audio_data_event = now;
  start_timers.last_redundant_update = 0;
}

void run_detection_cycles(const LoopDuties& duties, LoopTimers& timers) {
  std::vector<int16_t> block;  // kept across cycles: a failed read leaves the previous block
  AudioClock audio_clock(unix_time());
  notify_service_ready();
  while (!shutdown_requested) {
    notify_service_alive(steady_seconds());
    // A pending device refresh first: it replaces the devices this cycle reads from.
    if (duties.process_pending_device_refresh) {
      try {
        duties.process_pending_device_refresh();
      } catch (...) {
        HLV_EXCEPTION("Error in process_pending_audio_topology_refresh");
      }
    }

    if (duties.watch_outputs) {
      try {
        duties.watch_outputs();
      } catch (...) {
        HLV_EXCEPTION("Error watching the outputs file");
      }
    }

    const Settings s = current_settings();

    // Tone refresh, with the clean-up of old files.
    if (unix_time() - timers.last_tone_update > s.update_interval * 60.0) {
      if (duties.update_tones) start_tone_refresh(duties.update_tones);
      delete_old_files();
      timers.last_tone_update = unix_time();
    }

    // Clearing of stale alerts and expired unknown-tone detections.
    if (unix_time() - timers.last_clear_time > 300.0) {
      if (duties.clear_stale_alerts) duties.clear_stale_alerts();
      if (s.unknown_tone_detection_enabled != 0 && duties.clear_expired_unknown_detections)
        duties.clear_expired_unknown_detections(audio_clock.now());
      return_free_memory();
      timers.last_clear_time = unix_time();
    }

    // A short pause before the read, unless a backlog waits: then the loop reads on and the
    // backlog is worked through as fast as the detector goes.
    if (!input_block_waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // Read one block.
    int level = 0;
    try {
      const double read_started = steady_seconds();
      block = record(0.2, s.audio_channel);
      const double wall = unix_time();
      const long resyncs = audio_clock.resyncs();
      const double audio_end =
          audio_clock.now() + static_cast<double>(block.size()) / std::max(s.audio_sample_rate, 1);
      audio_clock.advance(block.size(), s.audio_sample_rate, !input_block_waiting(), wall);
      if (audio_clock.resyncs() != resyncs)
        HLV_INFO("Audio time set to the wall clock: it was {:.1f} s {} (audio lost, or the "
                 "input's clock runs apart from this computer's)",
                 std::abs(wall - audio_end), wall > audio_end ? "behind" : "ahead");
      const double block_seconds = static_cast<double>(chunk()) / std::max(s.audio_sample_rate, 1);
      if (const auto stall = loop_cadence().cycle(read_started, steady_seconds(), block_seconds)) {
        HLV_WARNING("Detection loop stalled: one cycle took {:.1f} s (a block is {:.0f} ms); pages "
                    "sent meanwhile are recognised late",
                    *stall, 1000.0 * block_seconds);
      }
      level = max_audio_level(block);
      max_audio_level_value = level;
      if (duties.update_noise_floor_filter) duties.update_noise_floor_filter(level, s);
      const double now = unix_time();
      if (now - timers.last_log_heartbeat > 60.0) {
        timers.last_log_heartbeat = now;
        write_heartbeat(now);
        HLV_INFO("Heartbeat logged - got audio data");
        const bool fell_behind = loop_cadence().late() > 0 || loop_cadence().stalls() > 0;
        const std::string cadence = loop_cadence().report_and_reset();
        if (fell_behind) HLV_WARNING("{}", cadence);
        else HLV_INFO("{}", cadence);
      }
    } catch (const std::exception& e) {
      level = 0;
      if (!recover_from_read_error(e)) return;
    }

    // Redundancy check.
    if (duties.redundancy_uses_ftp && duties.redundant_check && duties.redundancy_uses_ftp()) {
      const double period =
          duties.redundant_down_alert_time ? duties.redundant_down_alert_time() * 0.33 : 0.0;
      if (unix_time() - timers.last_redundant_update > period) {
        run_detached(duties.redundant_check);
        timers.last_redundant_update = unix_time();
      }
    }

    // Threshold, estimate, detection buffer and matching.
    const double audio_time = audio_clock.now();
    if (duties.detect) duties.detect(block, level, s, audio_time);

    if (duties.observe_audio_health) {
      try {
        duties.observe_audio_health(level);
      } catch (...) {
        HLV_EXCEPTION("Error watching the audio's health");
      }
    }

    // Five-tone decoding, timed by the audio (a clock set back passes too).
    if (duties.has_fivetone_groups && duties.process_fivetone && duties.has_fivetone_groups() &&
        (audio_time - timers.last_fivetone_process >= FIVETONE_PROCESS_INTERVAL ||
         audio_time < timers.last_fivetone_process)) {
      duties.process_fivetone(block, level, s, audio_time);
      timers.last_fivetone_process = audio_time;
    }

    emit_audio_data(timers, level);
  }
}

void start(const LoopDuties& duties) {
  LoopTimers timers = start_timers;
  timers.last_clear_time = unix_time();
  try {
    write_heartbeat(unix_time());
  } catch (...) {
    HLV_EXCEPTION("Error writing heartbeat");
  }

  if (network_mode()) {
    if (auto source = udp_audio_source()) {
      try {
        source->start();
        HLV_INFO("UDP Audio Source started successfully");
      } catch (const std::exception& e) {
        HLV_ERROR("Failed to start UDP Audio Source: {}", e.what());
        set_network_mode(false);
      }
    }
  }

  if (duties.start_web_server) {
    try {
      duties.start_web_server();
    } catch (...) {
      HLV_EXCEPTION("Error starting web server");
    }
  }
  if (duties.start_device_listener) {
    try {
      duties.start_device_listener();
    } catch (...) {
      HLV_EXCEPTION("Error starting device-change listener");
    }
  }

  run_detection_cycles(duties, timers);
  shutdown_sequence(duties);
}

}  // namespace halvora
