// The GUI's alert status route, which the page uses to lock the audio-device controls while
// recordings run.
#pragma once

#include "alerts/active_alerts.hpp"
#include "web/http_server.hpp"

namespace halvora::web {

// The reader of the alert list lives with the alerts (alerts/active_alerts.hpp); these names
// keep it reachable from the web side as well.
using halvora::active_alerts_summary;
using halvora::ActiveAlertsProvider;
using halvora::ActiveAlertsSummary;
using halvora::set_active_alerts_provider;

// GET /api/alert_status.
HttpResponse get_alert_status(const HttpRequest& request);

// Registers the route above.
void register_status_routes();

}  // namespace halvora::web
