#include "web/status_routes.hpp"

#include "alerts/health_alerts.hpp"
#include "core/logging.hpp"
#include "web/file_answers.hpp"

namespace halvora::web {

namespace {

HttpResponse no_alerts(const std::string& message) {
  return HttpResponse::json({{"has_active_alerts", false},
                             {"active_count", 0},
                             {"alert_descriptions", nlohmann::json::array()},
                             {"message", message}});
}

}  // namespace

HttpResponse get_alert_status(const HttpRequest&) {
  ActiveAlertsSummary alerts;
  try {
    alerts = active_alerts_summary();
  } catch (const std::exception& e) {
    HLV_WARNING("Error getting alert status: {}", e.what());
    return no_alerts("Alert status unknown.");
  }
  if (alerts.empty()) return no_alerts("No active alerts. Audio device settings are available.");
  nlohmann::json descriptions = nlohmann::json::array();
  for (const auto& alert : alerts) {
    for (const auto& description : alert) descriptions.push_back(description);
  }
  const std::size_t n = alerts.size();
  nlohmann::json body = {
      {"has_active_alerts", true},
      {"active_count", n},
      {"alert_descriptions", descriptions},
      {"message", std::to_string(n) +
                      " alert(s) active. Audio device settings are disabled to prevent disrupting "
                      "recordings."}};
  return lenient_json(body);
}

void register_status_routes() {
  add_route("GET", "/api/alert_status", get_alert_status);
  // The Live page's banner when it opens (changes then come as "audio_health" events).
  add_route("GET", "/api/audio_health", [](const HttpRequest&) {
    const AudioHealthState h = audio_health_state();
    return HttpResponse::json({{"state", h.ok ? "ok" : "fault"}, {"reason", h.reason}, {"since", h.since}});
  });
}

}  // namespace halvora::web
