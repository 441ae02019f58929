// The routes that belong to the GUI server itself: version, live values, test and exit.
#include <cmath>

#include "core/logging.hpp"
#include "core/loop_state.hpp"
#include "core/settings.hpp"
#include "web/http_server.hpp"

namespace halvora::web {

void register_basic_routes() {
  add_route("GET", "/api/version", [](const HttpRequest&) {
    Settings s = current_settings();
    return HttpResponse::json({{"version", VERSION},
                               {"instance_id", s.instance_id},
                               {"gui_remote_access_port", s.gui_remote_access_port}});
  });
  add_route("GET", "/api/freq", [](const HttpRequest&) { return HttpResponse::json(freq.load()); });
  add_route("GET", "/api/audio_level", [](const HttpRequest&) {
    return HttpResponse::json(std::to_string(max_audio_level_value.load()));
  });
  add_route("POST", "/api/test", [](const HttpRequest& request) {
    nlohmann::json body = request.json();
    if (!body.is_object()) throw BadRequest("The request body is not a JSON object");
    nlohmann::json data = body.value("data", nlohmann::json());
    HLV_DEBUG("Test function received data: {}", data.is_string() ? data.get<std::string>() : data.dump());
    return HttpResponse::json({{"status", "success"}});
  });
  add_route("POST", "/api/exit", [](const HttpRequest&) {
    shutdown_requested = true;
    try {
      write_config();
    } catch (...) {
      // The program ends anyway; the settings file stays as it was.
    }
    return HttpResponse::json({{"status", "shutting down"}});
  });
}

}  // namespace halvora::web
