// Noticing audio devices that come and go. On Linux a PulseAudio client subscribes to the
// server's source and sink events; every source or sink that is added or removed feeds the
// debounced refresh signal, which posts one token to the refresh queue per burst. The detection
// loop turns the tokens into a topology refresh (audio_input/topology_refresh.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "audio_input/hotplug_debounce.hpp"
#include "audio_input/pulse_client.hpp"
#include "audio_input/topology_refresh.hpp"

namespace halvora {

// How long the listener waits before it tries to reach the PulseAudio server again: the first
// wait after a failure, doubled after each further failure up to the longest. A connection that
// stayed up for `stable` starts the waits from the first again.
struct ReconnectBackoff {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds longest{30000};
  std::chrono::milliseconds stable{30000};
};

// The listener: a worker thread holding one connection to the PulseAudio server, which it
// re-establishes with back-off when the server goes away. Only additions and removals of sources
// and sinks count: "change" events (volume, mute, a source starting or stopping to deliver
// because a stream connected to it, ...) leave the device lists as they are, and the capture
// stream's own reconnection during a refresh causes them. After a connection has been
// re-established (the server came back, or was not there at first) one refresh is signalled,
// since devices may have come and gone unnoticed meanwhile.
class PulseHotplugListener {
 public:
  // Starts the worker. Requires libpulse (pulse_client_available()).
  explicit PulseHotplugListener(RefreshTokenQueue& queue,
                                DebounceClock::duration debounce = HOTPLUG_DEBOUNCE_DELAY,
                                ReconnectBackoff backoff = {});
  ~PulseHotplugListener();
  PulseHotplugListener(const PulseHotplugListener&) = delete;
  PulseHotplugListener& operator=(const PulseHotplugListener&) = delete;

  // Ends the worker (within the connection time-out at most) and cancels a pending debounce
  // timer. Idempotent.
  void stop();

 private:
  void run();
  // One connection's life: connect, subscribe, listen until stopped or the connection fails.
  // Returns true when it was stopped; throws PulseError when the connection failed.
  bool listen(bool reconnecting, std::chrono::steady_clock::time_point& connected_at);
  static void on_event(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                       void* userdata);

  DebouncedRefreshSignal signal_;
  const ReconnectBackoff backoff_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards connection_ and the back-off wait
  std::condition_variable wake_;
  PulseConnection* connection_ = nullptr;  // the worker's live connection, for stop()'s wake-up
  std::thread worker_;
};

// The detection loop's start (after the web server) and shutdown: starts or stops the process's
// device-change listener where the platform has one. Without libpulse, start logs a warning and
// the program runs without automatic refreshes (the refresh route still works). Never throw.
void start_audio_hotplug_if_applicable();
void stop_audio_hotplug_if_running();

}  // namespace halvora
