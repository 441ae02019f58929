/*
 * Turns PulseAudio's sink and source events into debounced refresh signals, on a worker thread
 * that outlives any single connection. run() calls listen() again after each failure, with growing
 * waits; listen() connects, subscribes and then stays in the main loop, which calls on_event().
 * mutex_ ties stop() to the worker: stopping_ is set and connection_ is published under it, so a
 * stop is seen either before the loop starts or through a wake-up. The free functions at the end
 * keep one listener for the process, of another type on Windows.
 */
#include "audio_input/pulse_hotplug.hpp"

#include <algorithm>
#include <memory>

#include "audio_input/devices.hpp"
#include "core/logging.hpp"

#ifdef _WIN32
#include "audio_input/windows_hotplug.hpp"
#endif

namespace halvora {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto CONNECT_TIMEOUT = std::chrono::milliseconds(3000);
constexpr auto SUBSCRIBE_TIMEOUT = std::chrono::milliseconds(3000);

// on_event() lets only sinks and sources through, so whatever is not a sink is a source.
const char* facility_name(unsigned facility) {
  return facility == PA_SUBSCRIPTION_EVENT_SINK ? "sink" : "source";
}

struct SubscribeResult {
  bool done = false;
  bool success = false;
};

// Called by the main loop that wait_for() runs on the worker thread, so the result needs no lock.
void on_subscribed(pa_context*, int success, void* userdata) {
  auto* result = static_cast<SubscribeResult*>(userdata);
  result->done = true;
  result->success = success != 0;
}

}  // namespace

PulseHotplugListener::PulseHotplugListener(RefreshTokenQueue& queue,
                                           DebounceClock::duration debounce,
                                           ReconnectBackoff backoff)
    : signal_(queue, debounce), backoff_(backoff) {
  // Checked here so that a missing library reaches the caller as an exception; in the worker it
  // would be just one more failed attempt to repeat.
  if (pulse_api() == nullptr) throw PulseError("PulseAudio client library not available");
  worker_ = std::thread([this] { run(); });
}

PulseHotplugListener::~PulseHotplugListener() { stop(); }

void PulseHotplugListener::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // connection_ is null while the worker connects or waits between attempts; stopping_ and wake_
    // end it then.
    if (connection_ != nullptr) connection_->wakeup();
  }
  wake_.notify_all();
  // The join comes before signal_.stop(), so that no event can schedule a refresh on a stopped
  // signal. The id check keeps the worker from joining itself.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  signal_.stop();
}

void PulseHotplugListener::on_event(pa_context*, pa_subscription_event_type_t type,
                                    uint32_t index, void* userdata) {
  // The event type packs the facility and the kind into one value, hence the two masks.
  const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
  if (kind != PA_SUBSCRIPTION_EVENT_NEW && kind != PA_SUBSCRIPTION_EVENT_REMOVE) return;
  auto* self = static_cast<PulseHotplugListener*>(userdata);
  self->signal_.schedule();
  HLV_DEBUG("PulseAudio {} #{} {}; debounced topology refresh scheduled", facility_name(facility),
            index, kind == PA_SUBSCRIPTION_EVENT_NEW ? "added" : "removed");
}

bool PulseHotplugListener::listen(bool reconnecting, SteadyClock::time_point& connected_at) {
  PulseConnection connection("Halvora-hotplug", CONNECT_TIMEOUT);
  const PulseApi& api = connection.api();
  // Set before subscribing, so that events arriving right after the subscription already find
  // their handler.
  api.pa_context_set_subscribe_callback(connection.context(), &PulseHotplugListener::on_event,
                                        this);
  SubscribeResult result;
  connection.wait_for(
      api.pa_context_subscribe(connection.context(),
                               static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                                   PA_SUBSCRIPTION_MASK_SOURCE),
                               &on_subscribed, &result),
      SUBSCRIBE_TIMEOUT);
  // wait_for() returning means only that the operation has finished; whether the server agreed
  // comes through on_subscribed().
  if (!result.success) throw PulseError("the server refused the device event subscription");

  // Published for stop()'s wake-up, and withdrawn before the connection goes (even on a throw).
  struct Published {
    PulseHotplugListener& self;
    ~Published() {
      std::lock_guard<std::mutex> lock(self.mutex_);
      self.connection_ = nullptr;
    }
  } published{*this};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A stop() that ran before this point found no connection to wake, so it must be noticed here;
    // a later one finds connection_ set and wakes it.
    if (stopping_) return true;
    connection_ = &connection;
  }
  // Set only once the subscription stands: listen() reports both failures by throwing, and run()
  // tells a lost connection from one that never came up by this time.
  connected_at = SteadyClock::now();
  if (reconnecting) {
    HLV_INFO("PulseAudio device change notifications registered again");
    signal_.schedule();  // devices may have come and gone while nobody listened
  } else {
    HLV_INFO("PulseAudio device change notifications registered");
  }
  connection.run_while([this] { return !stopping_; });
  return true;
}

void PulseHotplugListener::run() {
  auto wait = backoff_.first;
  bool first_attempt = true;
  bool failure_reported = false;  // a streak of failed connection attempts has been logged
  while (!stopping_) {
    SteadyClock::time_point connected_at{};  // stays zero when no connection came up
    try {
      if (listen(!first_attempt, connected_at)) break;
    } catch (const std::exception& e) {
      if (connected_at != SteadyClock::time_point{}) {
        HLV_WARNING("PulseAudio connection lost ({}); device changes go unnoticed until it is "
                    "back",
                    e.what());
        failure_reported = true;
        // With the defaults the waits run 1, 2, 4, 8, 16, 30, 30 s. A connection that held for 30
        // s starts them at 1 s again; a shorter one keeps the grown wait, so a server that fails
        // soon after each connect is not tried every second.
        if (SteadyClock::now() - connected_at >= backoff_.stable) wait = backoff_.first;
      } else if (!failure_reported) {
        // Computers without a sound server (a headless station) always see this: information.
        HLV_INFO("Cannot listen for PulseAudio device changes ({}); retrying in the "
                    "background",
                    e.what());
        failure_reported = true;
      } else {
        HLV_DEBUG("PulseAudio device change listener still cannot connect: {}", e.what());
      }
    }
    // Cleared after a failed first attempt too, so that a server that appears later still gets its
    // refresh signalled.
    first_attempt = false;
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the wait begins, so a stop() that came during listen() ends
    // the loop without any delay.
    if (wake_.wait_for(lock, wait, [this] { return stopping_.load(); })) break;
    wait = std::min(wait * 2, backoff_.longest);
  }
  HLV_INFO("PulseAudio hotplug listener stopped");
}

// ---- the process's listener ---------------------------------------------------------------------

namespace {

std::mutex handle_mutex;
#ifdef _WIN32
std::unique_ptr<WindowsAudioHotplugHandle> handle;
#else
std::unique_ptr<PulseHotplugListener> handle;
#endif

}  // namespace

void start_audio_hotplug_if_applicable() {
  std::lock_guard<std::mutex> lock(handle_mutex);
  if (handle) return;
#ifdef _WIN32
  std::string why;
  handle = start_windows_audio_hotplug_listener(audio_topology_refresh_queue(), why);
  if (handle) {
    HLV_INFO("Windows audio hotplug listener started");
  } else {
    HLV_WARNING("Windows audio hotplug unavailable: {}", why);
  }
#else
  if (!pulse_client_available()) {
    HLV_WARNING("PulseAudio client library not available - audio devices that are plugged in or "
                "removed are noticed only when the devices are refreshed from the GUI");
    return;
  }
  try {
    handle = std::make_unique<PulseHotplugListener>(audio_topology_refresh_queue());
    HLV_INFO("PulseAudio hotplug listener started");
  } catch (const std::exception& e) {
    HLV_WARNING("Could not start PulseAudio hotplug listener: {}", e.what());
  }
#endif
}

void stop_audio_hotplug_if_running() {
  decltype(handle) listener;
  {
    std::lock_guard<std::mutex> lock(handle_mutex);
    // Taken out under the lock but stopped outside it, because stopping waits for the worker and
    // would block other callers of these functions meanwhile.
    listener = std::move(handle);
  }
  if (!listener) return;
  try {
#ifdef _WIN32
    stop_windows_audio_hotplug_listener(std::move(listener));
#else
    listener->stop();
#endif
  } catch (const std::exception& e) {
    HLV_DEBUG("Error stopping audio hotplug listener: {}", e.what());
  }
}

}  // namespace halvora
