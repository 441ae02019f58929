#include "core/service_notify.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>

#include <systemd/sd-daemon.h>

#include "core/logging.hpp"

namespace halvora {

namespace {

// A missing NOTIFY_SOCKET is 0 (nothing to tell); a failure to reach the manager is logged (once
// for the watchdog, which is told every few seconds) and the program goes on: it must never stop
// detecting over its service manager.
bool send_state(const char* state, bool log_failure = true) {
  const int result = sd_notify(0, state);
  if (result < 0 && log_failure) {
    const std::string_view text(state);
    HLV_WARNING("Could not tell the service manager {}: {}", text.substr(0, text.find('\n')),
                std::strerror(-result));
  }
  return result >= 0;
}

}  // namespace

std::optional<double> watchdog_interval_from_environment() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return static_cast<double>(usec) / 2e6;
}

bool WatchdogPacer::due(double now_seconds) {
  if (!interval_) return false;
  if (last_ && now_seconds - *last_ < *interval_ && now_seconds >= *last_) return false;
  last_ = now_seconds;
  return true;
}

void notify_service_ready() {
  send_state("READY=1\nSTATUS=Listening for pages");
  if (const auto interval = watchdog_interval_from_environment())
    HLV_INFO("Service watchdog: the detection loop reports every {:.1f} s", *interval);
}

void notify_service_alive(double now_seconds) {
  static std::mutex pacer_mutex;
  static WatchdogPacer pacer(watchdog_interval_from_environment());
  {
    std::lock_guard<std::mutex> lock(pacer_mutex);
    if (!pacer.due(now_seconds)) return;
  }
  static std::atomic<bool> failure_logged{false};
  if (!send_state("WATCHDOG=1", !failure_logged.load())) failure_logged = true;
}

void notify_service_stopping() { send_state("STOPPING=1\nSTATUS=Shutting down"); }

}  // namespace halvora
