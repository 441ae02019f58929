// The detection loop's clock: audio time. It starts at the wall clock and moves on by the
// duration of every block read (its samples at the input's rate), so that the detector measures
// tone lengths and the time between tones in the audio itself, however fast a backlog is read.
#pragma once

#include <cstddef>

namespace halvora {

class AudioClock {
 public:
  explicit AudioClock(double start) : anchor_(start) {}

  // A block of `samples` at `rate` was read; `caught_up`: no further block waits to be read.
  // Returns the time at the end of the block. When the input has caught up and the audio clock
  // is more than RESYNC_S off the wall clock `wall` (audio was lost: a stall longer than the
  // input keeps; or the sender's clock runs apart from ours), it is set to the wall clock, so
  // that the times reported stay those of the wall clock.
  double advance(std::size_t samples, int rate, bool caught_up, double wall);

  double now() const { return rate_ > 0 ? anchor_ + static_cast<double>(samples_) / rate_ : anchor_; }
  // Times the clock was set to the wall clock.
  long resyncs() const { return resyncs_; }

  // Within this, audio time and the wall clock may differ: the input's latency, a pause being
  // filled with silence, a sender whose clock runs a little apart.
  static constexpr double RESYNC_S = 2.0;

 private:
  // The time is the anchor plus the samples read since, at the rate: no rounding adds up.
  double anchor_;
  unsigned long long samples_ = 0;
  int rate_ = 0;
  long resyncs_ = 0;
};

}  // namespace halvora
