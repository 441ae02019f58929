/*
 * Turns hot-plug tokens and direct requests into device rescans that run one at a time. The
 * detection loop drains the token queue into refresh_owed, waits there while alerts are active,
 * then runs the refresh on its own thread. The refresh itself takes the topology lock, raises the
 * in-progress flag, pauses briefly, sets the devices up again and restarts the stream unless audio
 * comes from the network. Failures come back as a RefreshOutcome, not as exceptions.
 */
#include "audio_input/topology_refresh.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "alerts/active_alerts.hpp"
#include "audio_input/capture_stream.hpp"
#include "audio_input/devices.hpp"
#include "core/events.hpp"
#include "core/logging.hpp"

namespace halvora {

namespace {

// Lets a read of the detection loop that is already under way finish before the rescan closes
// the stream.
constexpr auto READ_IN_FLIGHT_GRACE = std::chrono::milliseconds(100);

// Set by the detection loop when tokens arrived; cleared when the refresh runs. Only the
// detection loop's thread changes it.
std::atomic<bool> refresh_owed{false};

// ['name', 'name', ...], as the refresh logs the lists.
std::string names_text(const std::vector<DeviceRecord>& devices) {
  std::vector<std::string> names;
  names.reserve(devices.size());
  for (const DeviceRecord& d : devices) names.push_back(fmt::format("'{}'", d.name));
  return fmt::format("[{}]", fmt::join(names, ", "));
}

void log_lists(const char* when) {
  const std::vector<DeviceRecord> inputs = input_devices();
  const std::vector<DeviceRecord> outputs = output_devices();
  HLV_INFO("{} refresh: {} input, {} output devices", when, inputs.size(), outputs.size());
  HLV_INFO("{} input devices: {}", when, names_text(inputs));
  HLV_INFO("{} output devices: {}", when, names_text(outputs));
}

// Lowers device_refresh_in_progress at the end of a refresh, however it ends; the lock is
// released after it (declared before it).
class RefreshInProgress {
 public:
  // Constructed only while the topology lock is held, so two refreshes cannot raise and lower the
  // flag across each other.
  RefreshInProgress() { device_refresh_in_progress = true; }
  ~RefreshInProgress() {
    device_refresh_in_progress = false;
    HLV_INFO("Device refresh lock released \u2014 resuming main detection loop");
  }
  RefreshInProgress(const RefreshInProgress&) = delete;
  RefreshInProgress& operator=(const RefreshInProgress&) = delete;
};

}  // namespace

bool RefreshTokenQueue::try_put() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A refused token loses nothing: the ones already waiting will cause the same refresh.
  if (tokens_ >= CAPACITY) return false;
  ++tokens_;
  return true;
}

std::size_t RefreshTokenQueue::drain() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reading and zeroing under one lock means a token posted at the same moment is either counted
  // here or left for the next drain.
  const std::size_t n = tokens_;
  tokens_ = 0;
  return n;
}

std::size_t RefreshTokenQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tokens_;
}

RefreshTokenQueue& audio_topology_refresh_queue() {
  // Built on first use, which the language makes thread-safe, so it does not depend on the
  // initialisation order of other globals.
  static RefreshTokenQueue queue;
  return queue;
}

std::mutex& audio_topology_refresh_lock() {
  static std::mutex lock;
  return lock;
}

RefreshOutcome perform_audio_topology_refresh(const std::string& reason) {
  std::lock_guard<std::mutex> lock(audio_topology_refresh_lock());
  const RefreshInProgress in_progress;
  try {
    HLV_INFO("Audio topology refresh ({}): pausing main detection loop", reason);
    // The flag is already up, so this pause only has to cover a read begun before it.
    std::this_thread::sleep_for(READ_IN_FLIGHT_GRACE);
    log_lists("BEFORE");

    setup_audio_devices();  // closes the stream, replaces the PortAudio instance, re-resolves
    log_lists("AFTER");

    if (!network_mode()) {
      HLV_INFO("Restarting audio stream with refreshed device list...");
      start_audio_stream_safe();
      HLV_INFO("Audio stream restarted successfully after device refresh");
    } else {
      HLV_INFO("Skipping audio stream restart because UDP mode is selected");
    }

    HLV_INFO("Audio topology refresh completed ({})", reason);
    // The refresh is complete by now; the inner try keeps a failed UI event from turning the
    // outcome into a failure.
    try {
      emit_event("refresh_audio_device_ui", nlohmann::json::object());
    } catch (const std::exception& emit_e) {
      HLV_DEBUG("Socket.IO refresh_audio_device_ui emit: {}", emit_e.what());
    }
    return {true, std::nullopt};
  } catch (const std::exception& e) {
    HLV_ERROR("Audio topology refresh failed ({}): {}", reason, e.what());
    HLV_EXCEPTION("Full exception details:");
    return {false, std::string(e.what())};
  } catch (...) {
    HLV_ERROR("Audio topology refresh failed ({}): unknown error", reason);
    return {false, std::string("unknown error")};
  }
}

bool deferred_audio_topology_refresh() { return refresh_owed; }

void process_pending_audio_topology_refresh() {
  // Draining during alerts keeps room in the queue while the flag remembers the debt. Three tokens
  // during an alert set it once; later cycles drain 0, still find it set, and run one refresh when
  // the alerts end.
  if (audio_topology_refresh_queue().drain() > 0) refresh_owed = true;
  if (!refresh_owed) return;
  if (has_active_alerts()) {
    HLV_DEBUG("Deferring automatic audio topology refresh until active alerts complete");
    return;
  }
  // Cleared before the run, so a failed refresh is not repeated every cycle; it takes a new token.
  // Tokens posted during the run stay queued and cause another refresh in the next cycle.
  refresh_owed = false;
  const RefreshOutcome outcome = perform_audio_topology_refresh(HOTPLUG_REFRESH_REASON);
  if (outcome.success) {
    try {
      emit_status_line(HOTPLUG_REFRESH_STATUS);
    } catch (const std::exception& emit_e) {
      HLV_DEBUG("Socket.IO status_line emit after topology refresh: {}", emit_e.what());
    }
  } else {
    HLV_ERROR("Automatic audio topology refresh failed: {}", outcome.error.value_or(""));
  }
}

}  // namespace halvora
