// The GUI's device routes: choosing the input and output device (or network input) and
// rescanning the devices. All three refuse to act while alerts are active.
#pragma once

#include "web/http_server.hpp"

namespace halvora::web {

// POST /api/audio_input_device, {"value": device name}.
HttpResponse update_audio_input_device(const HttpRequest& request);
// POST /api/audio_output_device, {"value": device name}.
HttpResponse update_audio_output_device(const HttpRequest& request);
// POST /api/refresh_devices.
HttpResponse refresh_devices(const HttpRequest& request);

// Registers the routes above.
void register_device_routes();

}  // namespace halvora::web
