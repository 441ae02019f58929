/*
 * Turns a stream of block summaries into at most one health change per block. Each call first
 * updates the shared silence and tone timers, then lets the current fault decide which limit is
 * tested. One fault is held at a time, so the other is not looked at until the first has cleared.
 */
#include "audio_input/audio_health.hpp"

#include <cmath>

#include <fmt/format.h>

namespace halvora {

std::string seconds_text(double seconds) {
  if (std::fabs(seconds - std::round(seconds)) < 1e-9) return fmt::format("{:.0f} s", seconds);
  return fmt::format("{:g} s", seconds);
}

// Timers and a fault already raised are kept; new limits count from the next block.
void AudioHealthMonitor::configure(double no_audio_seconds, double stuck_tone_seconds, bool network_input) {
  no_audio_seconds_ = no_audio_seconds;
  stuck_tone_seconds_ = stuck_tone_seconds;
  network_input_ = network_input;
}

std::optional<HealthChange> AudioHealthMonitor::observe(double now, bool silent, double frequency) {
  if (!last_audio_) last_audio_ = now;  // the watch starts with the first block
  if (silent) {
    audio_since_.reset();
  } else {
    last_audio_ = now;
    if (!audio_since_) audio_since_ = now;
  }

  // The held tone: the same frequency (within 2 %) with gaps no longer than a second.
  const bool same_tone = frequency > 0 && tone_ && std::fabs(frequency - *tone_) <= HEALTH_TONE_TOLERANCE * *tone_;
  // tone_ keeps its first estimate, so slow drift cannot carry it along: 1000 Hz matches 980 to
  // 1020 throughout.
  if (same_tone) {
    tone_last_ = now;
  } else if (tone_ && now - tone_last_ <= HEALTH_TONE_GAP_SECONDS) {
    // a short drop-out or a stray estimate: the tone still counts as held
  } else if (frequency > 0) {
    tone_ = frequency;
    tone_since_ = tone_last_ = now;
  } else {
    tone_.reset();
  }

  switch (fault_) {
    case Fault::none:
      if (no_audio_seconds_ > 0 && now - *last_audio_ >= no_audio_seconds_) {
        fault_ = Fault::no_audio;
        return HealthChange{false, network_input_
                                       ? "no audio packets for " + seconds_text(no_audio_seconds_)
                                       : "only digital silence or read errors for " + seconds_text(no_audio_seconds_)};
      }
      // Measured to the last matching block, not to now, so a trailing gap never completes the
      // limit.
      if (stuck_tone_seconds_ > 0 && tone_ && tone_last_ - tone_since_ >= stuck_tone_seconds_) {
        fault_ = Fault::stuck_tone;
        return HealthChange{false, fmt::format("a {:.0f} Hz tone held for {} (stuck transmitter or open squelch?)",
                                               *tone_, seconds_text(stuck_tone_seconds_))};
      }
      return std::nullopt;
    case Fault::no_audio:
      // One silent block restarts this wait: audio from 100, silence at 103, audio from 104 gives
      // recovery at 109.
      if (audio_since_ && now - *audio_since_ >= HEALTH_RECOVERY_SECONDS) {
        fault_ = Fault::none;
        return HealthChange{true, "audio is back"};
      }
      return std::nullopt;
    case Fault::stuck_tone:
      // Equal only when this very block put another tone in place of the held one.
      if (!tone_ || tone_since_ == now) {
        fault_ = Fault::none;
        return HealthChange{true, "the held tone has ended"};
      }
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace halvora
