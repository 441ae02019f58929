/*
 * Changes the audio device of a running program by closing the capture stream, rewriting the
 * configured device and opening the stream again. The sound-card path takes a snapshot of the old
 * name and index first, so one handler can undo any step that throws. The network path only
 * changes the mode and the settings. Moving from network input to a card takes leave_network_input
 * first, because while network mode is on a card switch neither tests the device nor reopens the
 * stream.
 */
#include "audio_input/device_switch.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio_input/capture_stream.hpp"
#include "audio_input/devices.hpp"
#include "audio_input/network_source.hpp"
#include "audio_input/topology_refresh.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"

namespace halvora {

namespace {

// Lets the closed stream's device settle before it is tested and opened again.
constexpr auto DEVICE_RELEASE_PAUSE = std::chrono::milliseconds(300);
constexpr int TEST_FRAMES_PER_BUFFER = 1024;

// Name and index are saved and restored as a pair; an empty index means none was resolved.
struct DeviceChoice {
  std::string name;
  std::optional<int> index;
};

DeviceChoice configured_device(bool input) {
  const Settings s = current_settings();
  return input ? DeviceChoice{s.input_device_name, s.input_device_index}
               : DeviceChoice{s.output_device_name, s.output_device_index};
}

void set_configured_device(bool input, const DeviceChoice& choice) {
  update_settings([&](Settings& s) {
    (input ? s.input_device_name : s.output_device_name) = choice.name;
    (input ? s.input_device_index : s.output_device_index) = choice.index;
  });
}

// Leaves the index alone, so until the device list lookup succeeds it still belongs to the
// previous device.
void set_configured_name(bool input, const std::string& name) {
  update_settings([&](Settings& s) { (input ? s.input_device_name : s.output_device_name) = name; });
}

// Step 7: PULSE_SOURCE or PULSE_SINK follows the new device from now on, so that every later
// stream (the capture stream, the alert recorder's) starts from it.
void route_pulseaudio(bool input, const DeviceRecord& record) {
  // rfind with position 0 is a prefix test: "pulse - default" passes, while "my pulse" returns
  // early and leaves the variable as it was.
  if (!pulse_client_available() || record.name.rfind("pulse", 0) != 0) return;
  const char* pulse_env_var = input ? "PULSE_SOURCE" : "PULSE_SINK";
  const std::optional<std::string>& pulse_name =
      input ? record.pulse_source_name : record.pulse_sink_name;
  // An entry for one source or sink carries its name and sets the variable. "pulse - default"
  // carries an empty name, so it falls through to the second branch, which removes a variable left
  // by an earlier switch.
  if (pulse_name && !pulse_name->empty()) {
    set_pulse_routing_variable(pulse_env_var, *pulse_name);
    HLV_DEBUG("Set {} to: {}", pulse_env_var, *pulse_name);
  } else if (record.name.find("default") != std::string::npos &&
             std::getenv(pulse_env_var) != nullptr) {
    set_pulse_routing_variable(pulse_env_var, std::nullopt);
    HLV_DEBUG("Cleared {} for default device", pulse_env_var);
  }
}

// Steps 4 to 9. Throws what makes the switch fail.
void switch_to(bool input, const std::string& device_name) {
  set_configured_name(input, device_name);

  // The list is a copy, so `record` stays valid even if a scan replaces the shared list meanwhile.
  const std::vector<DeviceRecord> devices = input ? input_devices() : output_devices();
  const auto record = std::find_if(devices.begin(), devices.end(),
                                   [&](const DeviceRecord& d) { return d.name == device_name; });
  if (record == devices.end()) {
    throw std::runtime_error(fmt::format("Device '{}' not found in device list", device_name));
  }
  // Several PulseAudio entries can share one id, so the index alone does not identify the choice;
  // the name does.
  update_settings([&](Settings& s) {
    (input ? s.input_device_index : s.output_device_index) = record->id;
  });

  // Must come before the test and the restart, since both open streams that take their routing
  // from this variable.
  route_pulseaudio(input, *record);

  // By now the name, index and routing are already in place, so returning here counts as a
  // successful switch.
  if (network_mode()) {
    HLV_INFO("Skipping audio stream restart because UDP mode is selected");
    return;
  }
  try {
    test_audio_device(record->id, input, current_settings().audio_sample_rate,
                      TEST_FRAMES_PER_BUFFER);
    HLV_DEBUG("Device functionality test passed for '{}'", device_name);
  } catch (const std::exception& test_e) {
    // Wrapped so that the error reaching the caller names the device as well as PortAudio's
    // reason.
    throw std::runtime_error(
        fmt::format("Device '{}' failed functionality test: {}", device_name, test_e.what()));
  }
  HLV_INFO("Restarting audio stream with new device...");
  start_audio_stream_safe();
}

}  // namespace

bool safe_device_switch(const std::string& device_type, const std::string& device_name) {
  const bool input = device_type == "input";
  std::lock_guard<std::mutex> lock(audio_topology_refresh_lock());
  // Declared after the lock, so it is released before it. It covers the pause, the test and any
  // recovery, not just the reopening.
  const DeviceSwitchInProgress keep_the_loop_off_the_stream;

  HLV_INFO("Starting safe {} device switch to: '{}'", device_type, device_name);
  try {
    stop_and_close_audio_stream();
  } catch (const std::exception& e) {
    HLV_DEBUG("Error closing stream (may already be closed): {}", e.what());
  }
  std::this_thread::sleep_for(DEVICE_RELEASE_PAUSE);

  // Has to be read before switch_to, whose first step overwrites the configured name.
  const DeviceChoice previous = configured_device(input);
  try {
    switch_to(input, device_name);
  } catch (const std::exception& e) {
    HLV_ERROR("Failed to switch {} device to '{}': {}", device_type, device_name, e.what());
    // Restored before the restart below, which opens whatever input device is configured at that
    // moment.
    set_configured_device(input, previous);
    HLV_INFO("Attempting to recover with previous {} device: '{}'", device_type, previous.name);
    if (!network_mode()) {
      try {
        start_audio_stream_safe();
        HLV_INFO("Successfully recovered with previous {} device", device_type);
      } catch (const std::exception& recovery_e) {
        // Logged and not thrown, so that the `throw` below still passes on the error that made the
        // switch fail.
        HLV_CRITICAL("Failed to recover audio with previous device: {}", recovery_e.what());
      }
    } else {
      HLV_INFO("Successfully recovered with previous {} device", device_type);
    }
    throw;
  }
  HLV_INFO("Successfully switched {} device to: '{}'", device_type, device_name);
  return true;
}

void switch_to_network_input(const std::string& device_name) {
  std::lock_guard<std::mutex> lock(audio_topology_refresh_lock());
  HLV_INFO("{} selected - switching to network audio mode", device_name);
  try {
    stop_and_close_audio_stream();
  } catch (const std::exception& e) {
    HLV_DEBUG("Error closing stream (may already be closed): {}", e.what());
  }
  set_network_mode(true);
  const bool rtp = device_name == RTP_VIA_UDP;
  update_settings([&](Settings& s) {
    s.udp_audio_enabled = 1;
    s.input_device_name = device_name;
    // Only RTP forces a rate; the other network input keeps the configured one.
    if (rtp) s.audio_sample_rate = RTP_SAMPLE_RATE;
  });
  if (rtp) HLV_INFO("Audio sample rate set to {} Hz for RTP ingress", RTP_SAMPLE_RATE);
  write_config();
}

void leave_network_input() {
  if (!network_mode()) return;
  HLV_INFO("Disabling UDP audio to switch to physical device");
  set_network_mode(false);
  update_settings([](Settings& s) { s.udp_audio_enabled = 0; });
  // The local pointer keeps the source alive during stop(). The source stays registered
  // afterwards; it is stopped, not cleared.
  if (auto source = udp_audio_source()) {
    try {
      source->stop();
    } catch (const std::exception& e) {
      HLV_DEBUG("Error stopping the network audio source: {}", e.what());
    }
  }
  write_config();
}

}  // namespace halvora
