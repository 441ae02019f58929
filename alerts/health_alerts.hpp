// What the station does when its audio's health changes (see audio_input/audio_health): a
// WARNING line, a "status_line", the Live page's banner (the "audio_health" event and
// GET /api/audio_health), an e-mail to outputs.cfg's admin_email and a health event on every
// output. The limits come from outputs.cfg.
#pragma once

#include <string>

namespace halvora {

struct LoopDuties;

struct AudioHealthState {
  bool ok = true;
  std::string reason;
  double since = 0;  // seconds since 1970 (0: healthy since the start)
};

AudioHealthState audio_health_state();

// The detection loop's look at each block (after the frequency estimate), by its level: the
// largest sample, 0 for a block of digital silence.
void observe_audio_health(int level);

void install_health_alerts(LoopDuties& duties);

}  // namespace halvora
