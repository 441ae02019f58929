// Refreshing the audio topology: a full device rescan with a restart of the capture stream,
// asked for by the operator (the refresh route) or by a device notification (hot-plug). A
// notification only posts a token; the detection loop turns the tokens into one refresh at the
// start of its next cycle, and waits with it while alerts are active, because a refresh
// replaces the PortAudio instance and would cut off a recording.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace halvora {

// The reason of an automatic refresh and the status line sent after one, as the device
// notifications of this platform cause them.
#ifdef _WIN32
inline constexpr const char* HOTPLUG_REFRESH_REASON = "windows_mmdevice_notification";
inline constexpr const char* HOTPLUG_REFRESH_STATUS = "Audio devices refreshed (Windows endpoint change).";
#else
inline constexpr const char* HOTPLUG_REFRESH_REASON = "pulseaudio_device_notification";
inline constexpr const char* HOTPLUG_REFRESH_STATUS = "Audio devices refreshed (device change).";
#endif

// A bounded queue of refresh tokens. A token carries nothing: only its presence counts, and any
// number of them stands for one refresh.
class RefreshTokenQueue {
 public:
  static constexpr std::size_t CAPACITY = 8;

  // Adds one token without waiting; false when the queue is full.
  bool try_put();
  // Takes every token out without waiting; returns how many there were.
  std::size_t drain();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::size_t tokens_ = 0;
};

// The process's queue, fed by the hot-plug listener and drained by the detection loop.
RefreshTokenQueue& audio_topology_refresh_queue();

// Held for the whole of a topology refresh, and for the whole of a device switch or a change to
// network input: these replace the capture stream and must never overlap each other. Taken
// before any other lock and never while one is held.
std::mutex& audio_topology_refresh_lock();

struct RefreshOutcome {
  bool success = false;
  std::optional<std::string> error;  // set when the refresh failed
};

// Rescans the devices, re-resolves the configured ones by name and reopens the capture stream
// (not in network mode); emits "refresh_audio_device_ui" on success. Takes the refresh lock and
// raises device_refresh_in_progress for its whole duration. The caller makes sure that no alert
// is active. Lasts at least 1.6 s. Never throws.
RefreshOutcome perform_audio_topology_refresh(const std::string& reason = "manual");

// True while an automatic refresh is owed (tokens arrived, alerts kept it waiting).
bool deferred_audio_topology_refresh();

// The detection loop's step at the start of every cycle: drains the queue; when a refresh is
// owed and no alert is active, runs it (on the calling thread) and sends the status line.
void process_pending_audio_topology_refresh();

}  // namespace halvora
