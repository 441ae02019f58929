/*
 * Watches the input for faults and spreads the news when its health changes. The detection loop
 * calls observe_audio_health once a block; it refreshes the limits, asks delivered_nothing whether
 * the input was idle and hands the answer to the monitor. When the monitor reports a change,
 * announce stores the new state, then tells the log, the page, the outputs and the administrator.
 * The stored state is shared with other threads under health_lock, while the monitor and the
 * packet count belong to the detection thread and have no lock.
 */
#include "alerts/health_alerts.hpp"

#include <chrono>
#include <mutex>

#include "alerts/alert_hooks.hpp"
#include "alerts/output_events.hpp"
#include "alerts/outputs.hpp"
#include "alerts/task_pool.hpp"
#include "alerts/template_tags.hpp"
#include "audio_input/audio_health.hpp"
#include "audio_input/capture_stream.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/loop_duties.hpp"
#include "core/loop_state.hpp"
#include "core/settings.hpp"

namespace halvora {

namespace {

std::mutex health_lock;  // guards state
AudioHealthState state;

AudioHealthMonitor& monitor() {  // the detection thread's alone
  static AudioHealthMonitor m;
  return m;
}

// Durations are measured on this clock because setting the system time does not move it; announce
// takes unix_time for the times people read.
double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void announce(const HealthChange& change) {
  const double now = unix_time();
  {
    std::lock_guard<std::mutex> guard(health_lock);
    // Stored before the event goes out, so whoever asks audio_health_state on receiving it gets
    // the new state.
    state = {change.ok, change.reason, now};
  }
  const std::string instance_id = current_settings().instance_id;
  const std::string headline = change.ok ? "Audio is healthy again: " + change.reason
                                         : "Audio fault: " + change.reason;
  HLV_WARNING("{}", headline);
  try_emit_status_line(headline + " at " + people_time_text(now) + "\n");
  try {
    // A failure here is logged and goes no further, so the outputs and the e-mail still get the
    // news.
    emit_event("audio_health", {{"state", change.ok ? "ok" : "fault"}, {"reason", change.reason}});
  } catch (...) {
    HLV_EXCEPTION("Error sending audio_health");
  }
  publish_event(health_event(change.ok, change.reason, now, instance_id));

  const std::string to = outputs_config().admin_email;
  const auto send_mail = alert_hooks().send_mail;
  if (to.empty() || !send_mail) return;
  const std::string subject = instance_id + " Halvora " + (change.ok ? "audio back" : "audio fault") + ": " + change.reason;
  const std::string body = headline + " at " + people_time_text(now) + "\n";
  run_async("send_health_email", [send_mail, to, subject, body] { send_mail(to, subject, body); });
}

// Whether the input delivered nothing with this block: on the network input, no new packet (a
// feed that sends silence is alive); from a sound card, only samples of exactly zero.
bool delivered_nothing(int level, bool network) {
  if (network) {
    // Starts at -1, unlike the 0 used without a source, so the first block counts as delivered.
    // Packet counts of 0, 0, 5, 5 give delivered, nothing, delivered, nothing.
    static long packets_seen = -1;  // the detection thread's alone
    const auto source = udp_audio_source();
    const long packets = source ? source->get_stats().packets_received : 0;
    const bool none = packets == packets_seen;
    packets_seen = packets;
    return none;
  }
  return level == 0;
}

}  // namespace

AudioHealthState audio_health_state() {
  std::lock_guard<std::mutex> guard(health_lock);
  return state;
}

void observe_audio_health(int level) {
  const HealthLimits limits = outputs_health_limits();
  AudioHealthMonitor& m = monitor();
  const bool network = network_mode();
  // Repeated for each block, so limits from a reloaded outputs.cfg apply without a restart.
  m.configure(limits.no_audio_seconds, limits.stuck_tone_seconds, network);
  const bool silent = delivered_nothing(level, network);
  if (const auto change = m.observe(steady_now(), silent, freq.load())) announce(*change);
}

void install_health_alerts(LoopDuties& duties) { duties.observe_audio_health = observe_audio_health; }

}  // namespace halvora
