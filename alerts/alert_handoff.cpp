/*
 * Gives each detection its own detached thread, logging a failed start.
 */
#include "alerts/alert_handoff.hpp"

#include <thread>

#include "alerts/alert.hpp"
#include "core/logging.hpp"

namespace halvora {

void hand_over_detection(const ToneSet& record) {
  // Covers copying the record and starting the thread, not exceptions thrown inside it.
  try {
    std::thread(&Alert::handle_tone_detection, record).detach();
  } catch (const std::exception& e) {
    HLV_ERROR("Unable to start alert handling for {}: {}", record.description, e.what());
  }
}

}  // namespace halvora
