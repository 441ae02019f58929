/*
 * Runs the debounce rule on a timer thread: schedule() moves the deadline and wakes the thread,
 * which posts one token once the deadline passes undisturbed.
 */
#include "audio_input/hotplug_debounce.hpp"

#include "core/logging.hpp"

namespace halvora {

DebouncedRefreshSignal::DebouncedRefreshSignal(RefreshTokenQueue& queue,
                                               DebounceClock::duration delay)
    : queue_(queue), rule_(delay) {
  timer_thread_ = std::thread([this] { run(); });
}

DebouncedRefreshSignal::~DebouncedRefreshSignal() { stop(); }

void DebouncedRefreshSignal::schedule() {
  {
    std::lock_guard<std::mutex> lock(debounce_lock_);
    if (stopped_) return;
    rule_.notify(DebounceClock::now());
  }
  wake_.notify_one();
}

void DebouncedRefreshSignal::stop() {
  {
    std::lock_guard<std::mutex> lock(debounce_lock_);
    stopped_ = true;
    rule_.cancel();
  }
  wake_.notify_one();
  // A thread cannot join itself, so a stop() from the timer thread only sets the flag.
  if (timer_thread_.joinable() && timer_thread_.get_id() != std::this_thread::get_id()) {
    timer_thread_.join();
  }
}

void DebouncedRefreshSignal::run() {
  std::unique_lock<std::mutex> lock(debounce_lock_);
  while (!stopped_) {
    if (const auto deadline = rule_.deadline()) {
      wake_.wait_until(lock, *deadline);
    } else {
      wake_.wait(lock);
    }
    // A wake-up may be early, or a later notification may have moved the deadline; the loop then
    // waits again.
    if (stopped_ || !rule_.fire_if_due(DebounceClock::now())) continue;
    // The queue has a lock of its own: post without holding the timer's.
    lock.unlock();
    if (!queue_.try_put()) HLV_WARNING("Audio topology refresh queue full; dropping hotplug signal");
    lock.lock();
  }
}

}  // namespace halvora
