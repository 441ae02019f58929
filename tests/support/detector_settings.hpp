// Settings for running a detector over generated audio: the given rate and level threshold,
// without unknown-tone reports and without a tone offset, so that only tone sets are found.
#pragma once

#include "core/settings.hpp"

namespace halvora::test {

inline Settings tone_scan_settings(int rate, int threshold) {
  Settings settings;
  settings.audio_sample_rate = rate;
  settings.audio_threshold = threshold;
  settings.unknown_tone_detection_enabled = 0;
  settings.tone_offset = 0;
  return settings;
}

}  // namespace halvora::test
