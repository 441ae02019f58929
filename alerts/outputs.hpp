// The station's outputs besides e-mail: "outputs.cfg" read at start-up and again whenever it
// changes, and every page, finished recording and health change published to the webhooks it
// names.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "alerts/outputs_config.hpp"

namespace halvora {

struct LoopDuties;

// The settings in use (the defaults when there is no file or it never parsed).
OutputsConfig outputs_config();

// The two health limits alone (the detection loop asks for them every block).
struct HealthLimits {
  double no_audio_seconds = DEFAULT_NO_AUDIO_SECONDS;
  double stuck_tone_seconds = DEFAULT_STUCK_TONE_SECONDS;
};
HealthLimits outputs_health_limits();

// Reads the file when it is new or changed since the last look (a missing file means no
// outputs). A file that does not parse is logged ("Error in outputs config: …") and the
// outputs in use stay.
void reload_outputs_config_if_changed();

// Hands the event to every webhook that wants it; returns at once.
void publish_event(const nlohmann::json& event);

// The GUI's address for the recordings' addresses: gui_address, else with remote access
// http://<host name>:<port>, else none.
std::string recordings_gui_address();

// Start-up: installs the alert hooks (pages, recordings) and the loop's look at the file every
// few seconds (the first at the loop's first cycle).
void install_outputs(LoopDuties& duties);

}  // namespace halvora
