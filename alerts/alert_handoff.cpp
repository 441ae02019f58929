#include "alerts/alert_handoff.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/logging.hpp"

namespace halvora {

void hand_over_detection(const ToneSet& record) {
  try {
    std::thread(handle_tone_detection, record).detach();
  } catch (const std::exception& e) {
    HLV_ERROR("Unable to start alert handling for {}: {}", record.description, e.what());
  }
}

void handle_tone_detection(ToneSet record) {
  if (!record.unknown_tone) {
    tone_config_dict().set_active(record.description, false);
    const double hold = std::max(5.0, record.ignoreAfter);
    std::thread([description = record.description, hold] {
      std::this_thread::sleep_for(std::chrono::duration<double>(hold));
      tone_config_dict().set_active(description, true);
    }).detach();
  }
  HLV_INFO("Detection of {} received; recording and notifications are not part of this build",
           record.description);
}

}  // namespace halvora
