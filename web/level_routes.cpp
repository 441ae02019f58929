#include "web/level_routes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "audio_input/capture_stream.hpp"
#include "audio_input/devices.hpp"
#include "audio_input/network_source.hpp"
#include "core/live_detection.hpp"
#include "core/logging.hpp"
#include "web/file_answers.hpp"
#include "web/posted_values.hpp"

namespace halvora::web {

namespace {

std::mutex state_mutex;
AutoThresholdSource threshold_source;
std::string squelch_level;

std::optional<int> auto_threshold(const Settings& s) {
  AutoThresholdSource source;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    source = threshold_source;
  }
  if (source) return source(s);
  return live_detector().get_auto_threshold(s);
}

nlohmann::json name_or_null(const std::string& name) {
  return name.empty() ? nlohmann::json(nullptr) : nlohmann::json(name);
}

}  // namespace

void set_auto_threshold_source(AutoThresholdSource source) {
  std::lock_guard<std::mutex> lock(state_mutex);
  threshold_source = std::move(source);
}

std::string last_squelch_level() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return squelch_level;
}

HttpResponse pass_squelch_slider_level(const HttpRequest&) {
  const Settings s = current_settings();
  std::optional<int> automatic;
  if (s.auto_threshold_enabled) automatic = auto_threshold(s);
  const std::string squelch = std::to_string(automatic ? *automatic : s.audio_threshold);
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    squelch_level = squelch;
  }

  std::vector<std::string> inputs;
  for (const auto& d : input_devices()) inputs.push_back(d.name);
  std::vector<std::string> in_front;
  for (const char* pseudo : {UDP_AUDIO_INPUT, RTP_VIA_UDP}) {
    if (std::find(inputs.begin(), inputs.end(), pseudo) == inputs.end())
      in_front.emplace_back(pseudo);
  }
  inputs.insert(inputs.begin(), in_front.begin(), in_front.end());
  std::vector<std::string> outputs;
  for (const auto& d : output_devices()) outputs.push_back(d.name);

  nlohmann::json selected_input;
  if (network_mode()) {
    selected_input =
        is_network_audio_input(s.input_device_name) ? s.input_device_name : UDP_AUDIO_INPUT;
  } else {
    selected_input = name_or_null(s.input_device_name);
  }

  HLV_DEBUG("Input device name: {}", s.input_device_name.empty() ? "None" : s.input_device_name);
  HLV_DEBUG("Output device name: {}", s.output_device_name.empty() ? "None" : s.output_device_name);
  HLV_DEBUG("Serving device lists: {} input, {} output", inputs.size(), outputs.size());

  return lenient_json(nlohmann::json::array({squelch, inputs, outputs, selected_input,
                                             name_or_null(s.output_device_name),
                                             s.auto_threshold_enabled ? "True" : "False"}));
}

HttpResponse update_squelch_slider_level(const HttpRequest& request) {
  const ojson body = json_object_body(request);
  const auto value = body.find("value");
  if (value == body.end() || !value->is_number()) throw BadRequest("\"value\" is not a number");
  // The threshold is kept in whole sample-amplitude units; a fractional value is rounded.
  const double v = std::round(value->get<double>());
  if (!(v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())) {
    throw BadRequest("\"value\" is out of range");
  }
  if (!current_settings().auto_threshold_enabled) {
    // Not applied when it cannot be saved; the server answers with the reason.
    save_settings([&](Settings& s) { s.audio_threshold = static_cast<int>(v); },
                  {"audio_threshold"});
  }
  return HttpResponse::json({{"status", "success"}});
}

HttpResponse get_auto_threshold_enabled(const HttpRequest&) {
  return HttpResponse::json({{"enabled", current_settings().auto_threshold_enabled}});
}

HttpResponse set_auto_threshold_enabled(const HttpRequest& request) {
  const ojson body = json_object_body(request);
  const auto field = body.find("enabled");
  const bool enabled = field != body.end() && truth_value(*field);
  save_settings([&](Settings& s) { s.auto_threshold_enabled = enabled; },
                {"auto_threshold_enabled"});
  return HttpResponse::json({{"status", "success"}, {"enabled", enabled}});
}

void register_level_routes() {
  add_route("GET", "/api/squelch_level", pass_squelch_slider_level);
  add_route("POST", "/api/squelch_level", update_squelch_slider_level);
  add_route("GET", "/api/auto_threshold_enabled", get_auto_threshold_enabled);
  add_route("POST", "/api/auto_threshold_enabled", set_auto_threshold_enabled);
}

}  // namespace halvora::web
