/*
 * Scans the sound devices into an input and an output list and turns configured names into device
 * ids. A scan shuts PortAudio down, enumerates host API 0 afresh, adds PulseAudio entries,
 * publishes both lists and then looks the configured names up again. Readers get copies of the
 * lists, taken under one mutex. Start-up runs the first scan, resolves the devices itself and
 * turns to network audio if that fails. An id is a position within host API 0, and several entries
 * may share one, so names are matched before ids.
 */
#include "audio_input/devices.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <portaudio.h>

#include "audio_input/capture_stream.hpp"
#include "audio_input/network_source.hpp"
#include "audio_input/pulse_client.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "core/text_case.hpp"

namespace halvora {

namespace {

// Lets the operating system's device list settle before PortAudio enumerates it.
constexpr auto DEVICE_CACHE_SETTLE_TIME = std::chrono::milliseconds(1500);

// Guards both lists. A scan fills local vectors and takes this only to publish them, so readers
// never wait for the enumeration.
std::mutex lists_mutex;
std::vector<DeviceRecord> input_list;
std::vector<DeviceRecord> output_list;

// Set once start-up has taken the configured device names; until then a rescan does not
// re-resolve the indices.
std::atomic<bool> configured_names_taken{false};

std::string index_text(const std::optional<int>& index) {
  return index ? std::to_string(*index) : "None";
}

// Adds one entry per PulseAudio source (or sink) after the lists' own devices, each carrying
// the `id` of PortAudio's "pulse" device, which itself becomes "pulse - default".
void expand_pulse_inputs(std::vector<DeviceRecord>& devices) {
  // Fixed before the loop because push_back grows the vector: the appended entries are not
  // visited. Elements are reached by position, since growth may move them in memory.
  const std::size_t own = devices.size();
  for (std::size_t i = 0; i < own; ++i) {
    if (devices[i].name != "pulse") continue;
    devices[i].name = "pulse - default";
    // Empty, not absent: a switch to this entry then finds no source to route to and clears
    // PULSE_SOURCE instead.
    devices[i].pulse_source_name = "";
    const int id = devices[i].id;
    for (const auto& [description, name] : get_pulse_sources()) {
      // With "pulse" at id 4, a source named mic1 becomes id 4, name "pulse - mic1", source name
      // mic1 and no sink name.
      devices.push_back(DeviceRecord{id, "pulse - " + name, name, std::nullopt});
    }
  }
}

// Mirrors expand_pulse_inputs for sinks, but leaves out those whose description contains
// "Monitor", matched with that exact case.
void expand_pulse_outputs(std::vector<DeviceRecord>& devices) {
  const std::size_t own = devices.size();
  for (std::size_t i = 0; i < own; ++i) {
    if (devices[i].name != "pulse") continue;
    devices[i].name = "pulse - default";
    devices[i].pulse_sink_name = "";
    const int id = devices[i].id;
    for (const auto& [description, name] : get_pulse_sinks()) {
      if (description.find("Monitor") != std::string::npos) continue;
      devices.push_back(DeviceRecord{id, "pulse - " + name, std::nullopt, name});
    }
  }
}

// Steps 5 to 8 of the scan: host API 0's devices, then the PulseAudio entries.
void enumerate_devices(std::vector<DeviceRecord>& inputs, std::vector<DeviceRecord>& outputs) {
  // setup_audio_devices has already terminated the old instance, so finding one here means that
  // something created it during the settling pause.
  const bool created = ensure_portaudio_instance();
  HLV_INFO(created ? "Created new PortAudio instance" : "Using existing PortAudio instance");

  const int api_count = Pa_GetHostApiCount();
  // PortAudio returns its error code as a negative count.
  if (api_count < 0) throw PortAudioError(api_count);
  HLV_INFO("Available host APIs: {}", api_count);
  for (int i = 0; i < api_count; ++i) {
    if (const PaHostApiInfo* api = Pa_GetHostApiInfo(i)) {
      HLV_INFO("Host API {}: {} - {} devices", i, api->name, api->deviceCount);
    }
  }
  const PaHostApiInfo* api0 = Pa_GetHostApiInfo(0);
  if (api0 == nullptr) throw PortAudioError(paInvalidHostApi, "no host API 0");
  const int numdevices = api0->deviceCount;
  HLV_INFO("Using Host API 0 ('{}') - scanning {} audio devices", api0->name, numdevices);
  HLV_INFO("CRITICAL CHECK: Host API 0 reports {} devices", numdevices);

  for (int i = 0; i < numdevices; ++i) {
    try {
      // `i` counts within host API 0, while `d` is PortAudio's global index, needed only for the
      // query. The records keep `i`, which is also the numbering test_audio_device expects.
      const PaDeviceIndex d = Pa_HostApiDeviceIndexToDeviceIndex(0, i);
      if (d < 0) throw PortAudioError(d);
      const PaDeviceInfo* info = Pa_GetDeviceInfo(d);
      if (info == nullptr) throw PortAudioError(paInvalidDevice);
      const std::string device_name = info->name ? info->name : "";
      HLV_INFO("Device {}: '{}' (input_channels={}, output_channels={})", i, device_name,
               info->maxInputChannels, info->maxOutputChannels);
      // A device with both kinds of channels goes into both lists under the same id.
      if (info->maxInputChannels > 0) inputs.push_back(DeviceRecord{i, device_name, std::nullopt, std::nullopt});
      if (info->maxOutputChannels > 0) outputs.push_back(DeviceRecord{i, device_name, std::nullopt, std::nullopt});
    } catch (const std::exception& e) {
      // One unreadable device does not end the scan, nor does it shift the others: if device 1 of
      // three fails, the remaining ids are still 0 and 2.
      HLV_WARNING("Failed to get info for device {}: {}", i, e.what());
    }
  }

  // Without the PulseAudio client a "pulse" device keeps its plain name and gets no further
  // entries.
  if (pulse_client_available()) {
    expand_pulse_inputs(inputs);
    expand_pulse_outputs(outputs);
  }
}

void log_scan_result(const std::vector<DeviceRecord>& inputs,
                     const std::vector<DeviceRecord>& outputs) {
  HLV_INFO("setup_audio_devices() completed:");
  HLV_INFO("  Input devices found: {}", inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    HLV_INFO("    Input {}: {}", i, describe_device(inputs[i]));
  }
  HLV_INFO("  Output devices found: {}", outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    HLV_INFO("    Output {}: {}", i, describe_device(outputs[i]));
  }
  if (pulse_client_available()) HLV_INFO("PulseAudio device expansion enabled");
}

// Step 10: PortAudio's numbering may have changed, so the configured names pick the indices.
void reresolve_indices_after_scan() {
  const Settings s = current_settings();
  // Both names must be set; if either is empty, neither index is touched.
  if (network_mode() || !configured_names_taken || s.input_device_name.empty() ||
      s.output_device_name.empty()) {
    HLV_DEBUG("Skipping device index update (variables not yet initialized or UDP mode enabled)");
    return;
  }
  HLV_INFO("Updating device indices after device scan to prevent race condition...");
  try {
    // Both lookups finish before anything is written, so a failure of either leaves both old
    // indices. Only the indices are stored: the configured names stay, and a device missing from
    // this scan can be matched by name in a later one.
    const auto in =
        get_configured_audio_device_index(s.input_device_name, s.input_device_index, "input");
    const auto out =
        get_configured_audio_device_index(s.output_device_name, s.output_device_index, "output");
    update_settings([&](Settings& w) {
      w.input_device_index = in.index;
      w.output_device_index = out.index;
    });
    if (s.input_device_index != in.index || s.output_device_index != out.index) {
      HLV_INFO("Updated device indices: input {}->{}, output {}->{}",
               index_text(s.input_device_index), in.index, index_text(s.output_device_index),
               out.index);
    } else {
      HLV_DEBUG("Device indices unchanged after scan");
    }
  } catch (const std::exception& idx_e) {
    HLV_WARNING("Error updating device indices after scan: {}", idx_e.what());
  }
}

// Swallows every error, because it also runs inside the start-up handler, from which nothing may
// escape.
void write_config_logged() {
  try {
    write_config();
  } catch (...) {
    HLV_EXCEPTION("Error in write_config");
  }
}

}  // namespace

// An absent PulseAudio name is left out, while an empty one is shown. The renamed default input
// with id 4 gives {'id': 4, 'name': 'pulse - default', 'pulse_source_name': ''}.
std::string describe_device(const DeviceRecord& d) {
  std::string text = fmt::format("{{'id': {}, 'name': '{}'", d.id, d.name);
  if (d.pulse_source_name) text += fmt::format(", 'pulse_source_name': '{}'", *d.pulse_source_name);
  if (d.pulse_sink_name) text += fmt::format(", 'pulse_sink_name': '{}'", *d.pulse_sink_name);
  return text + "}";
}

std::vector<DeviceRecord> input_devices() {
  std::lock_guard<std::mutex> lock(lists_mutex);
  return input_list;
}

std::vector<DeviceRecord> output_devices() {
  std::lock_guard<std::mutex> lock(lists_mutex);
  return output_list;
}

// Replaces both lists under one lock. A reader that needs both still locks twice, once in each
// accessor, and may see a scan's result in between.
void set_device_lists(std::vector<DeviceRecord> inputs, std::vector<DeviceRecord> outputs) {
  std::lock_guard<std::mutex> lock(lists_mutex);
  input_list = std::move(inputs);
  output_list = std::move(outputs);
}

bool pulse_client_available() { return pulse_api() != nullptr; }

// Returns normally even when the scan fails. Callers notice through the lists: resolving a device
// from an empty one throws.
void setup_audio_devices() {
  std::vector<DeviceRecord> inputs;
  std::vector<DeviceRecord> outputs;
  try {
    terminate_portaudio_instance();  // closes the capture stream first
    HLV_INFO("Waiting for system to refresh device cache...");
    std::this_thread::sleep_for(DEVICE_CACHE_SETTLE_TIME);
    enumerate_devices(inputs, outputs);
    log_scan_result(inputs, outputs);
    // Published before the indices are resolved, because that lookup reads the shared lists.
    // Passed as copies, since the handler below publishes the same vectors again if a later step
    // throws.
    set_device_lists(inputs, outputs);
    reresolve_indices_after_scan();
  } catch (...) {
    HLV_EXCEPTION("Error setting up audio devices");
    set_device_lists(std::move(inputs), std::move(outputs));  // what was gathered so far
  }
}

// Tries the name, then the index, then a default-like entry, then the first entry. Only a name
// match returns config_updated as false; the other results may differ from the configured name,
// and start-up then saves the settings. An empty list throws.
ResolvedDevice resolve_device(const std::vector<DeviceRecord>& devices,
                              const std::string& device_name, std::optional<int> device_index,
                              const std::string& device_type) {
  try {
    if (devices.empty()) throw std::runtime_error(fmt::format("No {} devices found", device_type));

    if (!device_name.empty()) {
      const DeviceRecord* candidate = nullptr;
      for (const DeviceRecord& d : devices) {
        if (d.name != device_name) continue;
        // The first entry of that name is kept unless a later one also has the configured index.
        // With two devices "USB" at ids 2 and 5, index 5 picks the second, while index 3 or none
        // picks the first.
        if (candidate == nullptr || (device_index && d.id == *device_index)) candidate = &d;
      }
      if (candidate != nullptr) {
        HLV_INFO("Found {} device by name: '{}' at index {}", device_type, candidate->name,
                 candidate->id);
        return {candidate->id, candidate->name, false};
      }
    }

    if (device_index) {
      // Where entries share an id the earliest wins, so the id of the PulseAudio device gives
      // "pulse - default", which stands before the entries added for single sources or sinks.
      const auto by_index = std::find_if(devices.begin(), devices.end(),
                                         [&](const DeviceRecord& d) { return d.id == *device_index; });
      if (by_index != devices.end()) {
        HLV_INFO("Found {} device by index: {} ('{}')", device_type, *device_index,
                 by_index->name);
        return {by_index->id, by_index->name, true};
      }
    }

    // Takes the first entry in list order that meets either test. "pulse" must be in lower case,
    // while "default" matches in any case.
    const auto fallback = std::find_if(devices.begin(), devices.end(), [](const DeviceRecord& d) {
      return d.name.find("pulse") != std::string::npos ||
             ascii_lower(d.name).find("default") != std::string::npos;
    });
    if (fallback != devices.end()) {
      HLV_INFO("Using default {} device: '{}' at index {}", device_type, fallback->name,
               fallback->id);
      return {fallback->id, fallback->name, true};
    }

    // There is always a first entry here, as an empty list has already thrown.
    const DeviceRecord& first = devices.front();
    HLV_WARNING("Using first available {} device: '{}' at index {}", device_type, first.name,
                first.id);
    return {first.id, first.name, true};
  } catch (const std::exception& e) {
    // A computer without a sound card that was never told to use one is no fault: the station
    // listens to the network then. A named card that cannot be found is.
    if (devices.empty() && device_name.empty())
      HLV_INFO("Error getting {} device: {}", device_type, e.what());
    else
      HLV_ERROR("Error getting {} device: {}", device_type, e.what());
    throw;
  }
}

// Any type other than "input" searches the output list.
ResolvedDevice get_configured_audio_device_index(const std::string& device_name,
                                                 std::optional<int> device_index,
                                                 const std::string& device_type) {
  return resolve_device(device_type == "input" ? input_devices() : output_devices(), device_name,
                        device_index, device_type);
}

void resolve_devices_at_startup() {
  // Whether the settings file names a sound card (the network inputs are none), before any
  // name is resolved.
  const bool card_configured = [] {
    const Settings s = current_settings();
    const bool card_input = !s.input_device_name.empty() && s.input_device_name != UDP_AUDIO_INPUT &&
                            s.input_device_name != RTP_VIA_UDP;
    return card_input || !s.output_device_name.empty();
  }();
  try {
    setup_audio_devices();
    const Settings s = current_settings();
    // Set only after the first scan, so that scan skips its own index update and the lookups below
    // do the work, names included. Later scans then refresh the indices.
    configured_names_taken = true;

    bool config_updated = false;
    if (network_mode()) {
      HLV_INFO("UDP Audio Input configured - skipping physical device resolution");
      // No card index applies to a network input, so an old one is cleared. The output is still
      // resolved below.
      update_settings([](Settings& w) { w.input_device_index.reset(); });
    } else {
      const auto in =
          get_configured_audio_device_index(s.input_device_name, s.input_device_index, "input");
      // The name is stored as well, so a device found by index or as a fallback is matched by name
      // next time.
      update_settings([&](Settings& w) {
        w.input_device_index = in.index;
        w.input_device_name = in.name;
      });
      config_updated = config_updated || in.config_updated;
    }
    // A failure here ends in the network fallback too, and the handler then clears the input index
    // stored above.
    const auto out =
        get_configured_audio_device_index(s.output_device_name, s.output_device_index, "output");
    update_settings([&](Settings& w) {
      w.output_device_index = out.index;
      w.output_device_name = out.name;
    });
    config_updated = config_updated || out.config_updated;

    if (config_updated) {
      HLV_INFO("Updating config with device names for future use");
      // A settings file that cannot be written must not cost the station its sound card.
      write_config_logged();
    }
  } catch (...) {
    // Only the kind of log entry depends on this; the fallback below is the same in both cases.
    if (!card_configured)
      HLV_INFO("Audio device error\n{}", describe_current_exception());
    else
      HLV_EXCEPTION("Audio device error");
    HLV_WARNING(
        "Halvora had trouble finding or accessing an audio device on your system.  Defaulting to "
        "network audio ingress.");
    // Read before the mode changes, so a run already in network mode keeps its mode and setting
    // and only loses the indices. The configured names are left as they are.
    const bool was_network = network_mode();
    update_settings([&](Settings& w) {
      w.input_device_index.reset();
      w.output_device_index.reset();
      if (!was_network) w.udp_audio_enabled = 1;
    });
    if (!was_network) {
      set_network_mode(true);
      HLV_INFO("Network audio ingress enabled from configuration (UDP/RTP input device)");
    }
    // The fallback is saved even when network mode was already on, because the indices were
    // cleared in either case.
    write_config_logged();
  }
}

}  // namespace halvora
