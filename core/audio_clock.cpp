#include "core/audio_clock.hpp"

#include <cmath>

namespace halvora {

double AudioClock::advance(std::size_t samples, int rate, bool caught_up, double wall) {
  if (rate <= 0) return now();
  if (rate != rate_) {  // the rate was changed: counted afresh from here
    anchor_ = now();
    samples_ = 0;
    rate_ = rate;
  }
  samples_ += samples;
  if (caught_up && std::abs(wall - now()) > RESYNC_S) {
    anchor_ = wall;
    samples_ = 0;
    ++resyncs_;
  }
  return now();
}

}  // namespace halvora
