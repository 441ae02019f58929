// Changing the input or output device while the program runs. A switch tests the new device with
// a short stream on a PortAudio instance of its own before the capture stream is reopened on it,
// and returns to the previous device when anything fails.
#pragma once

#include <string>

namespace halvora {

// Switches the input ("input") or the output (any other type) device to the device list entry
// named `device_name`: closes the capture stream, sets the configured name and index, routes
// PulseAudio (PULSE_SOURCE / PULSE_SINK, which stay set afterwards), tests the device and
// reopens the capture stream (both skipped in network mode). Returns true; on failure puts the
// previous name and index back, reopens the capture stream on them and throws the error that
// made the switch fail. Does not write the settings file.
bool safe_device_switch(const std::string& device_type, const std::string& device_name);

// Selecting a network pseudo-device ("UDP Audio Input", "RTP via UDP") as the input: closes the
// capture stream, turns network mode on, takes the name (and the RTP rate for "RTP via UDP")
// and writes the settings file. Starts no network source. Throws when the file cannot be
// written (the change stays in effect).
void switch_to_network_input(const std::string& device_name);

// Leaving network mode for a sound-card device: turns network mode off, stops the network
// source (errors ignored) and writes the settings file. Nothing happens outside network mode.
// Throws when the file cannot be written.
void leave_network_input();

}  // namespace halvora
