// The GUI's squelch and automatic-threshold routes: the squelch slider's value with the device
// lists, setting the fixed threshold, and switching the automatic threshold on and off.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/settings.hpp"
#include "web/http_server.hpp"

namespace halvora::web {

// The automatic threshold for the given settings (nothing when off or not yet known).
using AutoThresholdSource = std::function<std::optional<int>(const Settings&)>;
// Replaces where the squelch query takes the automatic threshold from; an empty function
// restores the default, the live detector's.
void set_auto_threshold_source(AutoThresholdSource source);

// The squelch value the squelch query last reported ("" before the first query).
std::string last_squelch_level();

// GET /api/squelch_level: [squelch, input names, output names, selected input, selected
// output, "True"/"False"].
HttpResponse pass_squelch_slider_level(const HttpRequest& request);
// POST /api/squelch_level {"value": number}: the fixed threshold (ignored in automatic mode).
HttpResponse update_squelch_slider_level(const HttpRequest& request);
// GET /api/auto_threshold_enabled.
HttpResponse get_auto_threshold_enabled(const HttpRequest& request);
// POST /api/auto_threshold_enabled {"enabled": truth value}.
HttpResponse set_auto_threshold_enabled(const HttpRequest& request);

// Registers the four routes above.
void register_level_routes();

}  // namespace halvora::web
