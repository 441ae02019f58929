// At most one log line per interval for a repeating event (a flood of bad datagrams, audio
// dropped again and again): the events between two lines are added up, and the next line
// reports the total.
#pragma once

#include <mutex>
#include <optional>

namespace halvora {

class LineThrottle {
 public:
  explicit LineThrottle(double interval_seconds) : interval_(interval_seconds) {}

  // Adds `amount` at time `now` (seconds). When a line is due, returns the total added since
  // the previous line, this amount included; otherwise nothing. A clock that went back makes a
  // line due.
  std::optional<double> add(double now, double amount) {
    std::lock_guard<std::mutex> lock(m_);
    pending_ += amount;
    if (last_line_ > 0 && now >= last_line_ && now - last_line_ < interval_) return std::nullopt;
    last_line_ = now;
    const double total = pending_;
    pending_ = 0;
    return total;
  }

 private:
  const double interval_;
  std::mutex m_;
  double last_line_ = 0;
  double pending_ = 0;
};

}  // namespace halvora
