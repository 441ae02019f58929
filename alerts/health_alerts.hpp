// What the station does when its audio's health changes (see audio_input/audio_health): a
// WARNING line, a "status_line", the Live page's banner (the "audio_health" event and
// GET /api/audio_health), an e-mail to outputs.cfg's admin_email and a health event on every
// output. The limits come from outputs.cfg.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvora {

struct LoopDuties;

struct AudioHealthState {
  bool ok = true;
  std::string reason;
  double since = 0;  // seconds since 1970 (0: healthy since the start)
};

AudioHealthState audio_health_state();

// The detection loop's look at each block (after the frequency estimate).
void observe_audio_health(const std::vector<int16_t>& block);

void install_health_alerts(LoopDuties& duties);

}  // namespace halvora
