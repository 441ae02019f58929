// Finding the audio devices PortAudio offers (host API 0), expanding PulseAudio's "pulse"
// device into one entry per source and sink, and choosing the configured devices.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace halvora {

struct DeviceRecord {
  int id = 0;            // position among host API 0's devices; the index streams open
  std::string name;      // "pulse - default", "pulse - <source or sink>", or PortAudio's name
  std::optional<std::string> pulse_source_name;  // input entries made from "pulse" only
  std::optional<std::string> pulse_sink_name;    // output entries made from "pulse" only
};

// Text form of a record, as the device scan logs it.
std::string describe_device(const DeviceRecord& d);

// The device lists of the last scan. Copies: a scan may be filling new lists meanwhile.
std::vector<DeviceRecord> input_devices();
std::vector<DeviceRecord> output_devices();
// Replaces both lists (used by the scan; tests use it to set up cases for the resolver).
void set_device_lists(std::vector<DeviceRecord> inputs, std::vector<DeviceRecord> outputs);

// True when PulseAudio's client library could be loaded (never on Windows).
bool pulse_client_available();

// Rescans both lists; closes the capture stream and replaces the PortAudio instance.
// Never throws: failures are logged.
void setup_audio_devices();

struct ResolvedDevice {
  int index = 0;
  std::string name;
  bool config_updated = false;  // chosen by something other than the name
};

// Chooses one device: by name, then by index, then a default ("pulse"/"default"), then the
// first; device_type "input" searches the input list, anything else the output list.
// Throws std::runtime_error("No {device_type} devices found") when the list is empty.
ResolvedDevice get_configured_audio_device_index(const std::string& device_name,
                                                 std::optional<int> device_index,
                                                 const std::string& device_type);
// The same against a given list (pure; the function above calls it).
ResolvedDevice resolve_device(const std::vector<DeviceRecord>& devices,
                              const std::string& device_name, std::optional<int> device_index,
                              const std::string& device_type);

// Start-up resolution: scan, resolve the configured input (unless network mode) and output,
// save the settings when the choice changed; on failure fall back to network input.
void resolve_devices_at_startup();

}  // namespace halvora
