#include "web/status_routes.hpp"

#include "alerts/health_alerts.hpp"
#include "core/logging.hpp"
#include "core/station_faults.hpp"
#include "recognition/tone_file.hpp"
#include "web/file_answers.hpp"

namespace halvora::web {

namespace {

HttpResponse no_alerts(const std::string& message) {
  return HttpResponse::json({{"has_active_alerts", false},
                             {"active_count", 0},
                             {"alert_descriptions", nlohmann::json::array()},
                             {"message", message}});
}

// The tone sets the station listens for now, as the Live and Tuning pages draw them: a set the
// reader left out is not among them, and a value is the one in use, not the one written.
HttpResponse tone_sets_in_use(const HttpRequest&) {
  nlohmann::json sets = nlohmann::json::array();
  for (const ToneSet& r : tone_config_dict().snapshot()) {
    if (r.toneType.empty()) continue;  // a service bridge row: no tone set of the file
    nlohmann::json tones = nlohmann::json::array();
    const auto add = [&](const char* label, double frequency) {
      if (frequency > 0) tones.push_back({{"label", label}, {"frequency", frequency}});
    };
    std::string kind = "five";
    if (r.toneType == TONE_TYPE_AB) {
      kind = "ab";
      add("A", r.Atone);
      add("B", r.Btone);
    } else if (r.toneType == TONE_TYPE_LONG) {
      kind = "long";
      add("Long", r.longTone);
    }
    sets.push_back({{"name", r.section},
                    {"description", r.description},
                    {"kind", kind},
                    {"tolerance", r.toneTolerance},
                    {"tones", tones},
                    {"code", r.code}});
  }
  return lenient_json({{"tone_sets", sets}});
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
  // The banner every page shows while the station's files hold values it cannot use (changes
  // also come as "station_faults" events).
  add_route("GET", "/api/tone_sets", tone_sets_in_use);
  add_route("GET", "/api/station_faults", [](const HttpRequest&) {
    return lenient_json({{"faults", station_faults_json(station_faults().list())}});
  });
}

}  // namespace halvora::web
