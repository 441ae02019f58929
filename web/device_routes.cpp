/*
 * Handles the requests that choose the audio input or output device and the one that restarts the
 * audio layer. Each handler first asks whether alerts are active and, if so, refuses without
 * touching a device. Sound card choices of both directions end in switch_device(), which switches
 * first and saves the settings afterwards, while a network input takes a path of its own. Failures
 * caught here are answered as JSON with "status" set to "error" and a message.
 */
#include "web/device_routes.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "alerts/active_alerts.hpp"
#include "audio_input/capture_stream.hpp"
#include "audio_input/devices.hpp"
#include "audio_input/device_switch.hpp"
#include "audio_input/network_source.hpp"
#include "audio_input/topology_refresh.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "web/posted_values.hpp"

namespace halvora::web {

namespace {

// The extra "reason" field lets the caller tell this refusal from the failures built by
// error_reply(), which carry only a message.
HttpResponse refused_while_alerts_active(const std::string& message) {
  return HttpResponse::json({{"status", "error"}, {"message", message}, {"reason", "active_alerts"}});
}

HttpResponse error_reply(const std::string& message) {
  return HttpResponse::json({{"status", "error"}, {"message", message}});
}

// The "value" of a {"value": device name} body; anything else is a bad request.
std::string device_name_of(const HttpRequest& request) {
  const ojson body = json_object_body(request);
  const auto value = body.find("value");
  // A missing key and a value of another type, such as a number, both end here; an empty string
  // passes.
  if (value == body.end() || !value->is_string()) throw BadRequest("\"value\" is not a device name");
  return value->get<std::string>();
}

// Steps after the alert test of both device routes: switch, then save the choice.
HttpResponse switch_device(const std::string& device_type, const std::string& device_name) {
  try {
    // When this throws, the function returns before write_config(), so a choice that failed is not
    // saved by this request.
    safe_device_switch(device_type, device_name);
  } catch (const std::exception& e) {
    HLV_EXCEPTION("Full exception details:");
    return error_reply(fmt::format("Failed to switch to device '{}': {}", device_name, e.what()));
  }
  try {
    // The switch is already done at this point and is not rolled back if saving fails, so the
    // reply says that the device changed but the file was not written.
    write_config();
  } catch (const std::exception& e) {
    HLV_EXCEPTION("Error in write_config");
    return error_reply(fmt::format(
        "Switched to device '{}', but the settings file could not be written: {}", device_name,
        e.what()));
  }
  return HttpResponse::json({{"status", "success"}});
}

// Network inputs are left out, so the counts in the refresh message cover the other devices only:
// three inputs, one of them a network input, are reported as 2.
std::vector<std::string> names_of(const std::vector<DeviceRecord>& devices) {
  std::vector<std::string> names;
  for (const DeviceRecord& d : devices) {
    if (!is_network_audio_input(d.name)) names.push_back(d.name);
  }
  return names;
}

}  // namespace

HttpResponse update_audio_input_device(const HttpRequest& request) {
  // The body is read before the alert test, so a malformed request is a bad request even while
  // alerts are active.
  const std::string device_name = device_name_of(request);
  if (has_active_alerts()) {
    HLV_INFO("Blocked audio input device change to '{}' due to active alerts", device_name);
    return refused_while_alerts_active(
        "Cannot change audio input device while alerts are active. Please wait for all alerts to "
        "complete.");
  }
  if (is_network_audio_input(device_name)) {
    switch_to_network_input(device_name);  // a settings file that cannot be written: 500
    return HttpResponse::json(
        {{"status", "success"},
         {"message", device_name + " selected. Configure settings below and click Start."}});
  }
  // From leaving network mode to the end of the switch, the detection loop must not open the
  // sound card on its own.
  const DeviceSwitchInProgress keep_the_loop_off_the_stream;
  // Comes before the switch and outside the try blocks of switch_device(), so an exception from
  // here leaves this handler. The guard above lives until the return value has been built, and so
  // covers the saving of the settings too.
  leave_network_input();
  return switch_device("input", device_name);
}

HttpResponse update_audio_output_device(const HttpRequest& request) {
  const std::string device_name = device_name_of(request);
  if (has_active_alerts()) {
    HLV_INFO("Blocked audio output device change to '{}' due to active alerts", device_name);
    return refused_while_alerts_active(
        "Cannot change audio output device while alerts are active. Please wait for all alerts "
        "to complete.");
  }
  // Unlike the input route, this one has no network case and sets no DeviceSwitchInProgress guard.
  return switch_device("output", device_name);
}

HttpResponse refresh_devices(const HttpRequest&) {
  if (has_active_alerts()) {
    HLV_INFO("Blocked device refresh request due to active alerts");
    return refused_while_alerts_active(
        "Cannot refresh audio devices while alerts are active. Please wait for all alerts to "
        "complete.");
  }
  try {
    HLV_INFO("Manual device refresh requested - restarting the audio layer completely");
    const RefreshOutcome outcome = perform_audio_topology_refresh("api_refresh_devices");
    // A refresh can fail in two ways: through this outcome, whose error text may be absent, or by
    // an exception caught below. Both give a reply with the same "Device refresh failed" opening.
    if (!outcome.success) {
      return error_reply("Device refresh failed: " + outcome.error.value_or(""));
    }
    // Read after the refresh, so that the lists in the reply show the devices found by the
    // restarted audio layer.
    const std::vector<std::string> inputs = names_of(input_devices());
    const std::vector<std::string> outputs = names_of(output_devices());
    return HttpResponse::json(
        {{"status", "success"},
         {"message", fmt::format("Device refresh completed. Found {} input and {} output devices.",
                                 inputs.size(), outputs.size())},
         {"input_devices", inputs},
         {"output_devices", outputs}});
  } catch (const std::exception& e) {
    HLV_ERROR("Manual device refresh failed: {}", e.what());
    HLV_EXCEPTION("Full exception details:");
    return error_reply(std::string("Device refresh failed: ") + e.what());
  }
}

void register_device_routes() {
  add_route("POST", "/api/audio_input_device", update_audio_input_device);
  add_route("POST", "/api/audio_output_device", update_audio_output_device);
  add_route("POST", "/api/refresh_devices", refresh_devices);
}

}  // namespace halvora::web
