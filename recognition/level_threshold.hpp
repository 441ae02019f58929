// Input level on the 0..100 logarithmic scale, the tracked noise floor and the automatic
// threshold derived from it.
#pragma once

#include <atomic>
#include <optional>

#include "core/events.hpp"
#include "core/settings.hpp"

namespace halvora {

// 100 * log10(level) / log10(32768), limited to 0..100; 0 for a level of 0 or less.
double level_to_scale(int level);

// The noise floor follows every block's level while the automatic threshold is on: falling
// levels quickly (filter_alpha_fast), rising ones slowly (filter_alpha_slow). It starts unset
// and is never reset. Updated by the detection loop; read by web request threads too, so its
// values are single atomics that a reader sees either old or new.
class NoiseFloor {
 public:
  NoiseFloor() = default;
  NoiseFloor(const NoiseFloor&) = delete;
  NoiseFloor& operator=(const NoiseFloor&) = delete;

  // One block: update the floor and announce a changed automatic threshold through `events`
  // as "update_auto_threshold" {"threshold": t}.
  void update(int level, const Settings& s, const EventSink& events);

  // noise floor + auto_threshold_offset, limited to 0..100, fraction dropped; nothing when the
  // automatic threshold is off or the floor is not yet set.
  std::optional<int> get_auto_threshold(const Settings& s) const;

  std::optional<double> noise_floor_filtered() const;
  std::optional<int> last_auto_threshold_sent() const;

 private:
  std::atomic<double> floor_{-1.0};  // negative: not yet set
  static constexpr int NOT_SENT = -1;
  std::atomic<int> last_sent_{NOT_SENT};
};

}  // namespace halvora
