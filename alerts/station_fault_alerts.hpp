// What the station does when its standing configuration faults change (core/station_faults):
// a "status_line" and a "station_faults" event for the GUI, a health event on every output that
// wants health events ("fault" with the fault as its reason, "ok" when it is mended; source
// "configuration") and an e-mail to outputs.cfg's admin_email. Once per change, not per look.
#pragma once

namespace halvora {

struct LoopDuties;

// Reports what changed since the last call (every fault at the first one).
void announce_station_fault_changes();

// Start-up: the detection loop reports the changes right after its look at outputs.cfg, so that
// faults found while starting (the settings, the first tone load) reach the outputs and the
// administrator once the file has been read.
void install_station_fault_alerts(LoopDuties& duties);

}  // namespace halvora
