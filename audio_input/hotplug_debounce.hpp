// Gathering the burst of device notifications that one plug event causes into one refresh
// token: each notification (re)arms a one-shot timer, and only the timer's expiry, DELAY after
// the last notification of the burst, posts a token to the refresh queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "audio_input/topology_refresh.hpp"

namespace halvora {

using DebounceClock = std::chrono::steady_clock;

inline constexpr auto HOTPLUG_DEBOUNCE_DELAY = std::chrono::milliseconds(450);

// The rule alone, driven by the times it is given: no thread, no clock of its own.
class DebounceRule {
 public:
  explicit DebounceRule(DebounceClock::duration delay) : delay_(delay) {}

  // A notification at `now`: the deadline becomes now + delay (a pending one is replaced).
  void notify(DebounceClock::time_point now) {
    deadline_ = now + delay_;
    armed_ = true;
  }
  // Forgets a pending deadline.
  void cancel() { armed_ = false; }
  std::optional<DebounceClock::time_point> deadline() const {
    return armed_ ? std::optional<DebounceClock::time_point>(deadline_) : std::nullopt;
  }
  // True, once, when a deadline is pending and `now` has reached it; the deadline is forgotten.
  bool fire_if_due(DebounceClock::time_point now) {
    if (!armed_ || now < deadline_) return false;
    armed_ = false;
    return true;
  }

 private:
  DebounceClock::duration delay_;
  bool armed_ = false;
  DebounceClock::time_point deadline_{};
};

// The rule on a timer thread of its own, posting to a refresh queue. A full queue drops the
// token with the warning "Audio topology refresh queue full; dropping hotplug signal"; a token
// already queued still causes the refresh.
class DebouncedRefreshSignal {
 public:
  explicit DebouncedRefreshSignal(RefreshTokenQueue& queue,
                                  DebounceClock::duration delay = HOTPLUG_DEBOUNCE_DELAY);
  ~DebouncedRefreshSignal();
  DebouncedRefreshSignal(const DebouncedRefreshSignal&) = delete;
  DebouncedRefreshSignal& operator=(const DebouncedRefreshSignal&) = delete;

  // A device notification, from any thread: (re)arms the timer. Ignored after stop().
  void schedule();
  // Cancels a pending timer (no token follows) and ends the timer thread. Idempotent.
  void stop();

 private:
  void run();

  RefreshTokenQueue& queue_;
  std::mutex debounce_lock_;  // guards rule_ and stopped_
  std::condition_variable wake_;
  DebounceRule rule_;
  bool stopped_ = false;
  std::thread timer_thread_;
};

}  // namespace halvora
