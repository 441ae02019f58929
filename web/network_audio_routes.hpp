// The GUI's routes for network audio input: watch, configure, start and stop the source.
#pragma once

#include "web/http_server.hpp"

namespace halvora::web {

// GET /api/udp_audio_status: settings, the source's statistics and its state.
HttpResponse udp_audio_status(const HttpRequest& request);
// POST /api/udp_audio_settings: any of "port", "bind_address", "buffer_duration",
// "console_port", "radio_port", "multicast_group", "sample_rate"; used at the next start.
HttpResponse update_udp_audio_settings(const HttpRequest& request);
// POST /api/udp_audio_control {"action": "start" | "stop"}.
HttpResponse udp_audio_control(const HttpRequest& request);

void register_network_audio_routes();

}  // namespace halvora::web
