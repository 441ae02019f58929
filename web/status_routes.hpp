// The GUI's alert status route, which the page uses to lock the audio-device controls while
// recordings run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "web/http_server.hpp"

namespace halvora::web {

// The active alerts, in list order; each alert is the descriptions of its pager groups in
// joining order.
using ActiveAlertsSummary = std::vector<std::vector<std::string>>;
// Reads the alert list (under its lock); may throw when the list cannot be read.
using ActiveAlertsProvider = std::function<ActiveAlertsSummary()>;

// Installs the reader of the alert list (the alert pipeline does, once it exists); an empty
// function restores the default, which reports no active alerts.
void set_active_alerts_provider(ActiveAlertsProvider provider);
// The active alerts as the installed reader reports them; none without a reader.
ActiveAlertsSummary active_alerts_summary();

// GET /api/alert_status.
HttpResponse get_alert_status(const HttpRequest& request);

// Registers the route above.
void register_status_routes();

}  // namespace halvora::web
