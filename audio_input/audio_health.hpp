// Watches what the input delivers for the faults that make a station deaf without anyone
// noticing: no audio at all for a while (a network feed without packets, a sound card giving read
// errors or only digital silence: blocks of nothing but zero samples; the caller tells which
// blocks delivered nothing), and one tone held far
// longer than any page (a stuck transmitter, an open squelch on a carrier). Pure: blocks'
// summaries and a clock in, changes of state out, one per change.
#pragma once

#include <optional>
#include <string>

namespace halvora {

// Audio must come for this long without a break before a station without audio is well again.
inline constexpr double HEALTH_RECOVERY_SECONDS = 5.0;
// A held tone may drop out (or wander by more than 2 %) for this long and still count as held.
inline constexpr double HEALTH_TONE_GAP_SECONDS = 1.0;
inline constexpr double HEALTH_TONE_TOLERANCE = 0.02;

struct HealthChange {
  bool ok = true;
  std::string reason;
};

class AudioHealthMonitor {
 public:
  // A limit of 0 turns that check off.
  void configure(double no_audio_seconds, double stuck_tone_seconds, bool network_input);

  // One block: `silent` when it held only digital silence (also a failed read), `frequency` its
  // estimate (0: no tone). Returns the change of state this block made, if any.
  std::optional<HealthChange> observe(double now, bool silent, double frequency);

  bool ok() const { return fault_ == Fault::none; }

 private:
  enum class Fault { none, no_audio, stuck_tone };

  double no_audio_seconds_ = 0;
  double stuck_tone_seconds_ = 0;
  bool network_input_ = false;

  Fault fault_ = Fault::none;
  std::optional<double> last_audio_;    // the last block with audio (first block: the start)
  std::optional<double> audio_since_;   // start of the current run of blocks with audio
  std::optional<double> tone_;          // the tone being held, its start and last block
  double tone_since_ = 0;
  double tone_last_ = 0;
};

// "120 s", "2.5 s".
std::string seconds_text(double seconds);

}  // namespace halvora
