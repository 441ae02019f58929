// Whether alerts are active, for the code that must not disturb a recording in progress (device
// switches and refreshes) and for the GUI's alert status. The alert pipeline installs the reader
// of its alert list here; until it does, no alert is ever active.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace halvora {

// The active alerts, in list order; each alert is the descriptions of its pager groups in
// joining order.
using ActiveAlertsSummary = std::vector<std::vector<std::string>>;
// Reads the alert list (under the list's own lock); may throw when the list cannot be read.
using ActiveAlertsProvider = std::function<ActiveAlertsSummary()>;

// Installs the reader of the alert list; an empty function restores the default, which reports
// no active alerts.
void set_active_alerts_provider(ActiveAlertsProvider provider);

// The active alerts as the installed reader reports them; none without a reader. Throws what
// the reader throws.
ActiveAlertsSummary active_alerts_summary();

// True when at least one alert is active; false when none is, and when the list cannot be read.
bool has_active_alerts();

}  // namespace halvora
