// Telling a service manager (systemd, Type=notify) how the program is doing: READY=1 once the
// detection loop runs, WATCHDOG=1 from the loop while it cycles, STOPPING=1 at shutdown. Without
// NOTIFY_SOCKET in the environment nothing is sent.
#pragma once

#include <optional>

namespace halvora {

// Half the watchdog period the service manager asks for (WATCHDOG_USEC, for this process), in
// seconds; none when it asks for no watchdog.
std::optional<double> watchdog_interval_from_environment();

// When the loop is due to tell the watchdog it is alive: at its first cycle, then every interval.
class WatchdogPacer {
 public:
  explicit WatchdogPacer(std::optional<double> interval_seconds) : interval_(interval_seconds) {}
  bool due(double now_seconds);

 private:
  std::optional<double> interval_;
  std::optional<double> last_;
};

void notify_service_ready();
// Sends WATCHDOG=1 when the pacer says it is time (the loop calls it every cycle).
void notify_service_alive(double now_seconds);
void notify_service_stopping();

}  // namespace halvora
