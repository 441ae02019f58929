#include "alerts/active_alerts.hpp"

#include <mutex>
#include <utility>

#include "core/logging.hpp"

namespace halvora {

namespace {

// Guards only the installed function; the reader itself runs outside this lock and takes the
// alert list's own lock.
std::mutex provider_mutex;
ActiveAlertsProvider& provider() {
  static ActiveAlertsProvider p;
  return p;
}

}  // namespace

void set_active_alerts_provider(ActiveAlertsProvider p) {
  std::lock_guard<std::mutex> lock(provider_mutex);
  provider() = std::move(p);
}

ActiveAlertsSummary active_alerts_summary() {
  ActiveAlertsProvider p;
  {
    std::lock_guard<std::mutex> lock(provider_mutex);
    p = provider();
  }
  return p ? p() : ActiveAlertsSummary{};
}

bool has_active_alerts() {
  try {
    return !active_alerts_summary().empty();
  } catch (const std::exception& e) {
    HLV_DEBUG("Could not read the alert list: {}", e.what());
    return false;
  } catch (...) {
    HLV_DEBUG("Could not read the alert list");
    return false;
  }
}

}  // namespace halvora
