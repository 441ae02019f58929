// The sound-card capture stream and `record`, the one block read of the detection loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio_input/network_source.hpp"

namespace halvora {

// Block size in frames, fixed once at start-up.
void set_chunk(int frames);
int chunk();

// Network mode for this run. Starts from the udp_audio_enabled setting; start-up turns it
// off when the network source cannot be created or started, and on for the device fallback.
void set_network_mode(bool on);
bool network_mode();

// The current network source, or null.
void set_udp_audio_source(std::shared_ptr<NetworkAudioSource> source);
std::shared_ptr<NetworkAudioSource> udp_audio_source();

// A PortAudio failure; what() is PortAudio's text for `code` (with the host's detail for host
// errors).
struct PortAudioError : std::runtime_error {
  explicit PortAudioError(int code, const std::string& detail = "");
  int code;
};

// The process-wide PortAudio instance `p`, owned by this module. The device scan replaces it;
// the alert recorder opens its own streams on it.
bool portaudio_instance_exists();
// Creates the instance when there is none; returns true when it created one. Throws
// PortAudioError when PortAudio cannot be initialised.
bool ensure_portaudio_instance();
// Closes the capture stream, then terminates and clears the instance, logging the outcome at
// info level. Never throws.
void terminate_portaudio_instance();

// Raised by a device refresh for its whole duration: record returns silence meanwhile.
extern std::atomic<bool> device_refresh_in_progress;
// Held by a device switch while it replaces the stream: record returns silence meanwhile
// instead of reopening the stream on its own in the middle of the switch. Nests.
class DeviceSwitchInProgress {
 public:
  DeviceSwitchInProgress();
  ~DeviceSwitchInProgress();
  DeviceSwitchInProgress(const DeviceSwitchInProgress&) = delete;
  DeviceSwitchInProgress& operator=(const DeviceSwitchInProgress&) = delete;
};
bool device_switch_in_progress();

// Opens and starts the capture stream on the resolved input device. Throws on failure
// (after logging the open error and the format probe).
void start_audio_stream_safe();
// Start-up wrapper: ends the process (status 0) when the stream cannot be opened.
void start_audio_stream();
// Stops and closes the capture stream when there is one; never throws.
void close_audio_stream();
// Stops the capture stream when it is running and closes it, logging each step at debug level
// ("Audio stream stopped", "Audio stream closed"). The stream is cleared in any case; throws
// PortAudioError when PortAudio reported a failure. Nothing happens without a stream.
void stop_and_close_audio_stream();
// Tests a device: on a PortAudio instance of its own (initialised here and released exactly
// once, whatever happens), opens a 16-bit mono stream on host API 0's device `device_id` with
// `frames` frames per buffer, input-only or output-only, and closes it again. Runs under the
// capture stream's lock, so it never overlaps an open, a read or the instance's replacement.
// Throws PortAudioError when the stream cannot be opened.
void test_audio_device(int device_id, bool input, int sample_rate, int frames);
// Sets (a value) or removes (nullopt) a PulseAudio routing variable such as PULSE_SOURCE or
// PULSE_SINK, under the capture stream's lock, so that it never changes while a stream opens.
void set_pulse_routing_variable(const char* variable, const std::optional<std::string>& value);
// Closes the stream and shuts the audio library down (shutdown); never throws.
void terminate_audio();
// True while a capture stream is open.
bool audio_stream_open();

// Keeps every sample ("mono" or anything else), the even ("left") or the odd ("right") ones.
std::vector<int16_t> split_channel(const std::vector<int16_t>& samples, const std::string& channel);

// One block of `chunk` frames after the channel split; silence on every failure. `seconds`
// has no effect. Every block is also added to input_history(). Runs on the detection loop's
// thread only.
std::vector<int16_t> record(double seconds, const std::string& channel);

// True when the next block waits whole in the input (a backlog, after the process was stopped or
// busy): the loop then reads on at once instead of pausing. Detection loop thread only.
bool input_block_waiting();

// The output stream on which an alert plays what it records: a second stream on the process
// PortAudio instance, output only, opened with the same PulseAudio handling as the capture
// stream (the routing variable PULSE_SINK, no shared memory). Writes are bounded, so a stalled
// or dead sound server makes them fail instead of hanging. Used by one thread.
struct PlaybackStreamOptions {
  int channels = 1;
  int sample_rate = 11025;
  int frames = 2048;
  std::optional<int> output_device_index;  // none: the default device
  std::string output_device_name;
};

class PlaybackStream {
 public:
  // Opens and starts the stream; throws PortAudioError. Logs the routing variable it sets with
  // the prefix "Alert recording: ".
  explicit PlaybackStream(const PlaybackStreamOptions& options);
  ~PlaybackStream();  // closes
  PlaybackStream(const PlaybackStream&) = delete;
  PlaybackStream& operator=(const PlaybackStream&) = delete;

  // Writes one block of one channel (copied to every output channel). Throws PortAudioError,
  // also when the output takes no frames in time.
  void write_block(const std::vector<int16_t>& mono);
  // Stops and closes the stream; never throws; harmless twice.
  void close();

 private:
  void* handle_ = nullptr;
  PlaybackStreamOptions options_;
  std::vector<int16_t> output_frames_;  // reused by write_block
};

// Releases the detection loop's network subscription (shutdown). Returns true when one was held.
bool release_loop_subscription();

}  // namespace halvora
