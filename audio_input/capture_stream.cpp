#include "audio_input/capture_stream.hpp"

#include <algorithm>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <portaudio.h>

#include "audio_input/devices.hpp"
#include "audio_input/input_history.hpp"
#include "audio_input/pulse_client.hpp"
#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace halvora {

std::atomic<bool> device_refresh_in_progress{false};

namespace {
std::atomic<int> device_switches{0};
}  // namespace

DeviceSwitchInProgress::DeviceSwitchInProgress() { ++device_switches; }
DeviceSwitchInProgress::~DeviceSwitchInProgress() { --device_switches; }
bool device_switch_in_progress() { return device_switches > 0; }

namespace {

using Clock = std::chrono::steady_clock;

// A read that gets no new frames for this many block durations (and at least
// READ_STALL_MIN_SECONDS) gives up with paTimedOut, which record treats as a read error. A
// PulseAudio source that is suspended, or a server that stops answering, would otherwise block
// the detection loop for as long as that lasts.
constexpr double READ_STALL_BLOCKS = 4.0;
constexpr double READ_STALL_MIN_SECONDS = 1.0;
// A freshly started stream may take a while before its first frames arrive (PulseAudio's null
// and idle sinks deliver the first ones after up to about 2 s).
constexpr double FIRST_FRAMES_GRACE_SECONDS = 4.0;
constexpr auto READ_POLL_INTERVAL = std::chrono::milliseconds(10);

std::string describe_pa_error(int code) {
  std::string text = Pa_GetErrorText(static_cast<PaError>(code));
  if (code == paUnanticipatedHostError) {
    const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
    if (host != nullptr && host->errorText != nullptr && host->errorText[0] != '\0') {
      text += fmt::format(" ({}: {})", host->errorCode, host->errorText);
    }
  }
  return text;
}

#ifndef _WIN32
extern "C" void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}
extern "C" void quiet_jack_messages(const char*) {}
#endif

// ALSA and JACK print many harmless lines on standard error while PortAudio probes devices;
// both libraries are already loaded with PortAudio, so their message hooks are set here.
void quiet_audio_library_messages() {
#ifndef _WIN32
  static std::once_flag once;
  std::call_once(once, [] {
    if (void* alsa = dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD)) {
      using SetHandler = int (*)(void (*)(const char*, int, const char*, int, const char*, ...));
      if (auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler"))) {
        set(&quiet_alsa_errors);
      }
    }
    if (void* jack = dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD)) {
      using SetFunction = void (*)(void (*)(const char*));
      for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (auto set = reinterpret_cast<SetFunction>(dlsym(jack, name))) set(&quiet_jack_messages);
      }
    }
  });
#endif
}

// One Pa_Initialize, undone by terminate() or at destruction.
class PortAudioInstance {
 public:
  PortAudioInstance() {
    quiet_audio_library_messages();
    const PaError e = Pa_Initialize();
    if (e != paNoError) throw PortAudioError(e);
  }
  ~PortAudioInstance() {
    if (!terminated_) Pa_Terminate();
  }
  PortAudioInstance(const PortAudioInstance&) = delete;
  PortAudioInstance& operator=(const PortAudioInstance&) = delete;

  PaError terminate() {
    terminated_ = true;
    return Pa_Terminate();
  }

 private:
  bool terminated_ = false;
};

struct CaptureStream {
  PaStream* handle = nullptr;
  int channels = 1;
  double sample_rate = 0;
  bool delivered = false;  // frames have arrived since it started
};

// `p` and `stream`. Held for every open, read and close, so that a stream is never closed or
// replaced under a read in flight; every read is bounded, so nobody waits long for it.
std::mutex audio_mutex;
std::unique_ptr<PortAudioInstance> instance;
std::optional<CaptureStream> stream;
// Counts the capture streams opened, so that a read that let go of the lock can tell whether the
// stream it was reading is still the one in place.
std::uint64_t stream_generation = 0;

std::atomic<int> chunk_frames{2048};
std::atomic<int> network_mode_state{-1};  // -1: follow the udp_audio_enabled setting

std::mutex network_mutex;
std::shared_ptr<NetworkAudioSource> current_source;
std::shared_ptr<AudioSubscription> loop_subscription;
std::weak_ptr<NetworkAudioSource> loop_subscription_source;

std::string index_text(const std::optional<int>& index) {
  return index ? std::to_string(*index) : "None";
}

std::vector<int16_t> silence() { return std::vector<int16_t>(static_cast<std::size_t>(chunk()), 0); }

// A live event must not stop the read that reports it.
void emit_status_line_quietly(const std::string& message) {
  try {
    emit_status_line(message);
  } catch (const std::exception& e) {
    HLV_DEBUG("Could not send status_line: {}", e.what());
  }
}

// Stops and closes the stream; false when PortAudio reported a failure. Caller holds the lock.
bool close_stream_locked() {
  if (!stream) return true;
  PaStream* handle = stream->handle;
  stream.reset();
  const PaError stopped = Pa_StopStream(handle);
  const PaError closed = Pa_CloseStream(handle);
  return (stopped == paNoError || stopped == paStreamIsStopped) && closed == paNoError;
}

// PortAudio's index of the host API 0 device `id`, or of the default device when none is set.
PaDeviceIndex portaudio_device(const std::optional<int>& id, bool input) {
  if (!id) {
    const PaDeviceIndex d = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    if (d == paNoDevice) {
      throw PortAudioError(paInvalidDevice, input ? "no default input device"
                                                   : "no default output device");
    }
    return d;
  }
  const PaDeviceIndex d = Pa_HostApiDeviceIndexToDeviceIndex(0, *id);
  if (d < 0) throw PortAudioError(d, fmt::format("device {}", *id));
  return d;
}

const PaDeviceInfo& device_info(PaDeviceIndex d) {
  const PaDeviceInfo* info = Pa_GetDeviceInfo(d);
  if (info == nullptr) throw PortAudioError(paInvalidDevice, fmt::format("device {}", d));
  return *info;
}

// Step 2 of opening: indices beyond PortAudio's device list are looked up again by name.
void validate_device_indices() {
  try {
    const Settings s = current_settings();
    if (!s.input_device_index || !s.output_device_index) {
      throw std::runtime_error(fmt::format("device index not set (input={}, output={})",
                                           index_text(s.input_device_index),
                                           index_text(s.output_device_index)));
    }
    const int total = Pa_GetDeviceCount();
    if (total < 0) throw PortAudioError(total);
    if (*s.input_device_index < total && *s.output_device_index < total) return;
    HLV_WARNING("Device indices out of range: input={}, output={}, total={}",
                *s.input_device_index, *s.output_device_index, total);
    HLV_WARNING("Attempting to refresh device indices...");
    if (s.input_device_name.empty() || s.output_device_name.empty()) return;
    try {
      const auto in = get_configured_audio_device_index(s.input_device_name,
                                                        s.input_device_index, "input");
      const auto out = get_configured_audio_device_index(s.output_device_name,
                                                         s.output_device_index, "output");
      update_settings([&](Settings& w) {
        w.input_device_index = in.index;
        w.output_device_index = out.index;
      });
      HLV_INFO("Refreshed device indices: input={}, output={}", in.index, out.index);
    } catch (const std::exception& refresh_e) {
      HLV_ERROR("Failed to refresh device indices: {}", refresh_e.what());
    }
  } catch (const std::exception& check_e) {
    HLV_DEBUG("Could not validate device indices: {}", check_e.what());
  }
}

void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

void unset_env(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

// Puts an environment variable back, at the end of a scope, to what it held at the start.
class EnvRestore {
 public:
  explicit EnvRestore(const char* variable) : variable_(variable) {
    if (const char* value = std::getenv(variable)) previous_ = value;
  }
  ~EnvRestore() {
    if (previous_) {
      set_env(variable_, *previous_);
    } else {
      unset_env(variable_);
    }
  }
  EnvRestore(const EnvRestore&) = delete;
  EnvRestore& operator=(const EnvRestore&) = delete;
  bool was_set() const { return previous_.has_value(); }

 private:
  const char* variable_;
  std::optional<std::string> previous_;
};

// While a stream opens on a "pulse - <source>" entry, PULSE_SOURCE (or PULSE_SINK) names that
// source, because PulseAudio's client library reads it when the stream connects; on the
// "pulse - default" entry the variable is removed. Whatever the variable held before comes back
// when the guard ends, on success and on failure.
class PulseRoutingGuard {
 public:
  PulseRoutingGuard(const char* variable, const std::string& device_name,
                    const std::vector<DeviceRecord>& devices,
                    std::optional<std::string> DeviceRecord::*pulse_name,
                    const char* log_prefix = "", bool info_level = false) {
    if (!pulse_client_available() || device_name.rfind("pulse", 0) != 0) return;
    restore_.emplace(variable);
    const auto entry = std::find_if(devices.begin(), devices.end(), [&](const DeviceRecord& d) {
      return d.name == device_name && (d.*pulse_name) && !(d.*pulse_name)->empty();
    });
    if (entry != devices.end()) {
      set_env(variable, *((*entry).*pulse_name));
      const std::string line =
          fmt::format("{}Set {} to: {}", log_prefix, variable, *((*entry).*pulse_name));
      if (info_level) {
        HLV_INFO("{}", line);
      } else {
        HLV_DEBUG("{}", line);
      }
    } else if (restore_->was_set()) {
      unset_env(variable);
      const std::string line = fmt::format("{}Cleared {} for default device", log_prefix, variable);
      if (info_level) {
        HLV_INFO("{}", line);
      } else {
        HLV_DEBUG("{}", line);
      }
    }
  }

 private:
  std::optional<EnvRestore> restore_;
};

// While a stream opens, its PulseAudio connection is told not to use shared memory (see
// pulse_client_config_without_shm): otherwise the server's death can hang the next read.
class PulseNoSharedMemoryGuard {
 public:
  PulseNoSharedMemoryGuard() {
    if (!pulse_client_available()) return;
    const std::string config = pulse_client_config_without_shm();
    if (config.empty()) return;
    restore_.emplace("PULSE_CLIENTCONFIG");
    set_env("PULSE_CLIENTCONFIG", config);
  }

 private:
  std::optional<EnvRestore> restore_;
};

void log_device_diagnostics(const Settings& s) {
  try {
    const PaDeviceInfo& in = device_info(portaudio_device(s.input_device_index, true));
    HLV_DEBUG("Input device info: {}, max_input_channels={}, default_sample_rate={}", in.name,
              in.maxInputChannels, in.defaultSampleRate);
    const PaDeviceInfo& out = device_info(portaudio_device(s.output_device_index, false));
    HLV_DEBUG("Output device info: {}, max_output_channels={}, default_sample_rate={}",
              out.name, out.maxOutputChannels, out.defaultSampleRate);
  } catch (const std::exception& info_e) {
    HLV_WARNING("Could not get device info: {}", info_e.what());
    HLV_WARNING("Device indices may be invalid: input={}, output={}",
                index_text(s.input_device_index), index_text(s.output_device_index));
    HLV_WARNING("Total devices available: {}", Pa_GetDeviceCount());
  }
}

// Steps 4 to 8 of opening. Caller holds the lock.
void open_stream_locked(const Settings& s, int frames) {
  const int channels = (s.audio_channel == "left" || s.audio_channel == "right") ? 2 : 1;
  PaStreamParameters input{};
  input.channelCount = channels;
  input.sampleFormat = paInt16;
  try {
    if (!instance) {
      HLV_DEBUG("Creating new PortAudio instance");
      instance = std::make_unique<PortAudioInstance>();
    } else {
      HLV_DEBUG("Using existing PortAudio instance");
    }
    log_device_diagnostics(s);
    input.device = portaudio_device(s.input_device_index, true);
    input.suggestedLatency = device_info(input.device).defaultHighInputLatency;

    PaStream* handle = nullptr;
    PaError e = Pa_OpenStream(&handle, &input, nullptr, s.audio_sample_rate, frames, paNoFlag,
                              nullptr, nullptr);
    if (e != paNoError) throw PortAudioError(e);
    e = Pa_StartStream(handle);
    if (e != paNoError) {
      Pa_CloseStream(handle);
      throw PortAudioError(e);
    }
    stream = CaptureStream{handle, channels, static_cast<double>(s.audio_sample_rate), false};
    ++stream_generation;
    HLV_DEBUG("Audio stream opened successfully");
  } catch (const std::exception& e) {
    HLV_ERROR("Failed to open audio stream: {}", e.what());
    HLV_ERROR("Attempted settings: input_device={} ({}), output_device={} ({})",
              index_text(s.input_device_index), s.input_device_name,
              index_text(s.output_device_index), s.output_device_name);
    HLV_ERROR("Format={}, channels={}, rate={}, chunk={}", static_cast<int>(paInt16), channels,
              s.audio_sample_rate, frames);
    const PaError supported = Pa_IsFormatSupported(&input, nullptr, s.audio_sample_rate);
    if (supported == paFormatIsSupported) {
      HLV_DEBUG("Format support test passed: input_device={}, channels={}, format={}, rate={}",
                input.device, channels, static_cast<int>(paInt16), s.audio_sample_rate);
    } else {
      HLV_ERROR("Device does not support requested format: {}", describe_pa_error(supported));
    }
    throw;
  }
}

// Reads `frames` frames into `out` without blocking on PortAudio: it takes what has arrived,
// in pieces, and gives up with paTimedOut when nothing new arrives for the stall limit. Between
// polls it waits through `pause`, which returns false when the stream went away meanwhile
// (paStreamIsStopped is returned then).
PaError read_frames(CaptureStream& s, int16_t* out, long frames, const std::function<bool()>& pause) {
  const double block_seconds = static_cast<double>(frames) / s.sample_rate;
  const double stall_limit = std::max(READ_STALL_BLOCKS * block_seconds, READ_STALL_MIN_SECONDS);
  auto last_progress = Clock::now();
  long done = 0;
  while (done < frames) {
    const long available = Pa_GetStreamReadAvailable(s.handle);
    if (available < 0) return static_cast<PaError>(available);
    if (available > 0) {
      const long n = std::min(available, frames - done);
      const PaError e = Pa_ReadStream(s.handle, out + done * s.channels, n);
      if (e == paInputOverflowed) {
        HLV_DEBUG("Audio input overflowed - some samples were lost before this block");
      } else if (e != paNoError) {
        return e;
      }
      done += n;
      s.delivered = true;
      last_progress = Clock::now();
      continue;
    }
    const double waited = std::chrono::duration<double>(Clock::now() - last_progress).count();
    if (waited > stall_limit + (s.delivered ? 0.0 : FIRST_FRAMES_GRACE_SECONDS)) {
      return paTimedOut;
    }
    if (!pause()) return paStreamIsStopped;
  }
  return paNoError;
}

// Silence at the pace of the clock: one block per block duration, for an input that delivers
// nothing (no network source, or a stopped one), so that a recording in progress still lasts
// its time. Detection loop thread only.
std::vector<int16_t> paced_silence() {
  static Clock::time_point next_due{};
  const auto now = Clock::now();
  const auto due = std::max(next_due, now);
  std::this_thread::sleep_until(due);
  const Settings s = current_settings();
  next_due = due + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                       static_cast<double>(chunk()) / std::max(s.audio_sample_rate, 1)));
  return silence();
}

std::vector<int16_t> record_from_network(const std::string& channel) {
  try {
    std::shared_ptr<NetworkAudioSource> source;
    std::shared_ptr<AudioSubscription> subscription;
    {
      std::unique_lock<std::mutex> lock(network_mutex);
      source = current_source;
      if (!source || !source->running()) {
        lock.unlock();
        return paced_silence();
      }
      if (!loop_subscription || loop_subscription_source.lock() != source) {
        if (loop_subscription) {
          if (auto old = loop_subscription_source.lock()) {
            try {
              old->unsubscribe(loop_subscription);
            } catch (const std::exception& e) {
              HLV_DEBUG("Releasing the old UDP audio subscription failed: {}", e.what());
            }
          }
          loop_subscription.reset();
        }
        loop_subscription = source->subscribe();
        loop_subscription_source = source;
        HLV_INFO("Main thread subscribed to UDP audio stream");
      }
      subscription = loop_subscription;
    }
    return split_channel(
        source->read_from_subscription(subscription, static_cast<std::size_t>(chunk())), channel);
  } catch (const std::exception& e) {
    HLV_WARNING("UDP audio source error: {} - returning silence", e.what());
    return silence();
  }
}

std::vector<int16_t> record_from_sound_card(const std::string& channel) {
  std::unique_lock<std::mutex> lock(audio_mutex);
  if (!stream) {
    lock.unlock();
    HLV_WARNING("Audio stream not available - attempting to restart it");
    try {
      start_audio_stream_safe();
    } catch (const std::exception& restart_e) {
      HLV_ERROR("Failed to restart audio stream: {}", restart_e.what());
      return silence();
    }
    lock.lock();
    if (!stream) return silence();  // closed by another thread meanwhile
  }

  const int frames = chunk();
  std::vector<int16_t> samples(static_cast<std::size_t>(frames) * stream->channels, 0);
  // The lock is let go while the reader waits for frames, so that a switch or a recording never
  // waits behind a sleep; the stream it finds afterwards must still be the one it was reading.
  const std::uint64_t generation = stream_generation;
  const PaError e = read_frames(*stream, samples.data(), frames, [&] {
    lock.unlock();
    std::this_thread::sleep_for(READ_POLL_INTERVAL);
    lock.lock();
    return stream.has_value() && stream_generation == generation;
  });
  if (e == paStreamIsStopped) return silence();  // closed or replaced by another thread meanwhile
  if (e != paNoError) {
    const std::string text =
        e == paTimedOut ? fmt::format("{} (no audio arrived in time)", describe_pa_error(e))
                        : describe_pa_error(e);
    HLV_WARNING("Audio stream read error: {} - returning silence", text);
    emit_status_line_quietly("WARNING: Audio stream error - " + text);
    close_stream_locked();  // errors ignored: the stream is gone either way
    return silence();
  }
  lock.unlock();

  const int count = static_cast<int>(samples.size());
  if (count == 0) {
    HLV_WARNING("Audio stream returned empty data - device may be disconnected");
    emit_status_line_quietly("WARNING: Audio stream returned empty data");
  } else if (count < frames) {
    HLV_WARNING("Audio stream returned incomplete data: {}/{} samples", count, frames);
    emit_status_line_quietly(fmt::format("WARNING: Audio stream incomplete: {}/{} samples", count,
                                         frames));
  }
  return split_channel(samples, channel);
}

}  // namespace

PortAudioError::PortAudioError(int code, const std::string& detail)
    : std::runtime_error(detail.empty() ? describe_pa_error(code)
                                        : describe_pa_error(code) + " (" + detail + ")"),
      code(code) {}

void set_chunk(int frames) { chunk_frames = frames; }
int chunk() { return chunk_frames; }

void set_network_mode(bool on) { network_mode_state = on ? 1 : 0; }
bool network_mode() {
  const int state = network_mode_state;
  if (state < 0) return current_settings().udp_audio_enabled == 1;
  return state == 1;
}

void set_udp_audio_source(std::shared_ptr<NetworkAudioSource> source) {
  std::lock_guard<std::mutex> lock(network_mutex);
  current_source = std::move(source);
}

std::shared_ptr<NetworkAudioSource> udp_audio_source() {
  std::lock_guard<std::mutex> lock(network_mutex);
  return current_source;
}

bool portaudio_instance_exists() {
  std::lock_guard<std::mutex> lock(audio_mutex);
  return instance != nullptr;
}

bool ensure_portaudio_instance() {
  std::lock_guard<std::mutex> lock(audio_mutex);
  if (instance) return false;
  instance = std::make_unique<PortAudioInstance>();
  return true;
}

void terminate_portaudio_instance() {
  std::lock_guard<std::mutex> lock(audio_mutex);
  if (!close_stream_locked()) HLV_INFO("Unable to close stream");
  if (!instance) return;
  const PaError e = instance->terminate();
  instance.reset();
  if (e == paNoError) {
    HLV_INFO("PortAudio instance terminated");
  } else {
    HLV_INFO("Failed to terminate PortAudio instance: {}", describe_pa_error(e));
  }
}

void start_audio_stream_safe() {
  const int frames = chunk();
  {
    const Settings s = current_settings();
    HLV_DEBUG("Starting audio stream with input_device={}, output_device={}",
              index_text(s.input_device_index), index_text(s.output_device_index));
    HLV_DEBUG("Audio settings: rate={}, channels={}, chunk={}", s.audio_sample_rate,
              s.audio_channel, frames);
  }
  std::lock_guard<std::mutex> lock(audio_mutex);
  if (instance) validate_device_indices();

  const Settings s = current_settings();  // with the indices refreshed above
  PulseRoutingGuard source_routing("PULSE_SOURCE", s.input_device_name, input_devices(),
                                   &DeviceRecord::pulse_source_name);
  PulseRoutingGuard sink_routing("PULSE_SINK", s.output_device_name, output_devices(),
                                 &DeviceRecord::pulse_sink_name);
  const PulseNoSharedMemoryGuard no_shared_memory;
  // A stream still open here would be lost when the new one is stored.
  if (!close_stream_locked()) HLV_INFO("Unable to close stream");
  open_stream_locked(s, frames);
}

void start_audio_stream() {
  try {
    start_audio_stream_safe();
  } catch (...) {
    HLV_EXCEPTION("Error in start_audio_stream");
    HLV_CRITICAL(
        "Audio Device Error - Halvora had trouble finding or accessing an audio device on your "
        "system.  You may need to plug a speaker and/or line input into your PC in order for the "
        "system to activate the audio device. Halvora will now exit.");
    program_logger().flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);  // a failure, so that a service manager starts it again
  }
}

void close_audio_stream() {
  std::lock_guard<std::mutex> lock(audio_mutex);
  if (!close_stream_locked()) HLV_INFO("Unable to close stream");
}

void stop_and_close_audio_stream() {
  std::lock_guard<std::mutex> lock(audio_mutex);
  if (!stream) return;
  PaStream* handle = stream->handle;
  stream.reset();  // cleared whatever happens below
  const PaError active = Pa_IsStreamActive(handle);
  if (active == 1) {
    const PaError stopped = Pa_StopStream(handle);
    if (stopped != paNoError && stopped != paStreamIsStopped) {
      Pa_CloseStream(handle);
      throw PortAudioError(stopped);
    }
    HLV_DEBUG("Audio stream stopped");
  }
  const PaError closed = Pa_CloseStream(handle);
  if (closed != paNoError) throw PortAudioError(closed);
  HLV_DEBUG("Audio stream closed");
}

void test_audio_device(int device_id, bool input, int sample_rate, int frames) {
  std::lock_guard<std::mutex> lock(audio_mutex);
  const PulseNoSharedMemoryGuard no_shared_memory;
  PortAudioInstance test_instance;  // released by its destructor, exactly once
  PaStreamParameters parameters{};
  parameters.device = Pa_HostApiDeviceIndexToDeviceIndex(0, device_id);
  if (parameters.device < 0) {
    throw PortAudioError(parameters.device, fmt::format("device {}", device_id));
  }
  const PaDeviceInfo& info = device_info(parameters.device);
  parameters.channelCount = 1;
  parameters.sampleFormat = paInt16;
  parameters.suggestedLatency =
      input ? info.defaultHighInputLatency : info.defaultHighOutputLatency;
  PaStream* handle = nullptr;
  const PaError e = Pa_OpenStream(&handle, input ? &parameters : nullptr,
                                  input ? nullptr : &parameters, sample_rate, frames, paNoFlag,
                                  nullptr, nullptr);
  if (e != paNoError) throw PortAudioError(e);
  Pa_CloseStream(handle);
}

void set_pulse_routing_variable(const char* variable, const std::optional<std::string>& value) {
  std::lock_guard<std::mutex> lock(audio_mutex);
  if (value) {
    set_env(variable, *value);
  } else {
    unset_env(variable);
  }
}

void terminate_audio() {
  try {
    terminate_portaudio_instance();
  } catch (const std::exception& e) {
    HLV_DEBUG("Error while shutting audio down: {}", e.what());
  }
}

bool audio_stream_open() {
  std::lock_guard<std::mutex> lock(audio_mutex);
  return stream.has_value();
}

std::vector<int16_t> split_channel(const std::vector<int16_t>& samples,
                                   const std::string& channel) {
  std::size_t first = 0;
  if (channel == "left") {
    first = 0;
  } else if (channel == "right") {
    first = 1;
  } else {
    return samples;
  }
  std::vector<int16_t> kept;
  kept.reserve(samples.size() / 2 + 1);
  for (std::size_t i = first; i < samples.size(); i += 2) kept.push_back(samples[i]);
  return kept;
}

std::vector<int16_t> record(double /*seconds*/, const std::string& channel) {
  std::vector<int16_t> block;
  if (device_refresh_in_progress || device_switch_in_progress()) {
    block = paced_silence();
  } else if (network_mode()) {
    block = record_from_network(channel);
  } else {
    block = record_from_sound_card(channel);
  }
  input_history().append(block);
  return block;
}

bool input_block_waiting() {
  if (device_refresh_in_progress || device_switch_in_progress()) return false;
  const auto wanted = static_cast<std::size_t>(chunk());
  if (network_mode()) {
    std::lock_guard<std::mutex> lock(network_mutex);
    return loop_subscription && loop_subscription_source.lock() == current_source &&
           loop_subscription->available() >= wanted;
  }
  std::lock_guard<std::mutex> lock(audio_mutex);
  if (!stream) return false;
  const long available = Pa_GetStreamReadAvailable(stream->handle);
  return available >= 0 && static_cast<std::size_t>(available) >= wanted;
}

// ---- the playback stream of an alert --------------------------------------------------

namespace {

// Writes `frames` interleaved frames without blocking on PortAudio: it writes what fits, in
// pieces, and gives up with paTimedOut when the output takes nothing for the stall limit.
PaError write_frames(PaStream* handle, const int16_t* data, long frames, int channels,
                     double sample_rate) {
  const double stall_limit =
      std::max(READ_STALL_BLOCKS * static_cast<double>(frames) / sample_rate,
               READ_STALL_MIN_SECONDS);
  auto last_progress = Clock::now();
  long done = 0;
  while (done < frames) {
    const long available = Pa_GetStreamWriteAvailable(handle);
    if (available < 0) return static_cast<PaError>(available);
    if (available > 0) {
      const long n = std::min(available, frames - done);
      const PaError e = Pa_WriteStream(handle, data + done * channels, n);
      if (e != paNoError && e != paOutputUnderflowed) return e;
      done += n;
      last_progress = Clock::now();
      continue;
    }
    if (std::chrono::duration<double>(Clock::now() - last_progress).count() > stall_limit) {
      return paTimedOut;
    }
    std::this_thread::sleep_for(READ_POLL_INTERVAL);
  }
  return paNoError;
}

}  // namespace

PlaybackStream::PlaybackStream(const PlaybackStreamOptions& options) : options_(options) {
  std::lock_guard<std::mutex> lock(audio_mutex);
  if (!instance) throw PortAudioError(paNotInitialized, "no PortAudio instance");
  const PulseRoutingGuard sink_routing("PULSE_SINK", options.output_device_name, output_devices(),
                                       &DeviceRecord::pulse_sink_name, "Alert recording: ", true);
  const PulseNoSharedMemoryGuard no_shared_memory;

  PaStreamParameters output{};
  output.channelCount = options.channels;
  output.sampleFormat = paInt16;
  output.device = portaudio_device(options.output_device_index, false);
  output.suggestedLatency = device_info(output.device).defaultHighOutputLatency;
  PaStream* handle = nullptr;
  PaError e = Pa_OpenStream(&handle, nullptr, &output, options.sample_rate, options.frames,
                            paNoFlag, nullptr, nullptr);
  if (e != paNoError) throw PortAudioError(e);
  e = Pa_StartStream(handle);
  if (e != paNoError) {
    Pa_CloseStream(handle);
    throw PortAudioError(e);
  }
  handle_ = handle;
  output_frames_.resize(static_cast<std::size_t>(options.frames) * options.channels);
}

PlaybackStream::~PlaybackStream() { close(); }

void PlaybackStream::write_block(const std::vector<int16_t>& mono) {
  if (handle_ == nullptr) return;
  const std::size_t frames = std::min(mono.size(), static_cast<std::size_t>(options_.frames));
  const int channels = options_.channels;
  for (std::size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) output_frames_[i * channels + c] = mono[i];
  }
  const PaError e = write_frames(static_cast<PaStream*>(handle_), output_frames_.data(),
                                 static_cast<long>(frames), channels, options_.sample_rate);
  if (e != paNoError) throw PortAudioError(e);
}

void PlaybackStream::close() {
  if (handle_ == nullptr) return;
  std::lock_guard<std::mutex> lock(audio_mutex);
  PaStream* handle = static_cast<PaStream*>(handle_);
  handle_ = nullptr;
  Pa_StopStream(handle);
  Pa_CloseStream(handle);
}

bool release_loop_subscription() {
  std::lock_guard<std::mutex> lock(network_mutex);
  if (!loop_subscription) return false;
  if (auto source = loop_subscription_source.lock()) {
    try {
      source->unsubscribe(loop_subscription);
    } catch (const std::exception& e) {
      HLV_DEBUG("Releasing the UDP audio subscription failed: {}", e.what());
    }
  }
  loop_subscription.reset();
  loop_subscription_source.reset();
  return true;
}

}  // namespace halvora
