/*
 * Smooths block levels into a noise floor and turns that floor into a threshold. update() alone
 * writes the two atomics; the getters load them and map the negative "unset" marks to nullopt. The
 * threshold is recomputed at each request, so it can differ by one from the last announced value.
 */
#include "recognition/level_threshold.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "core/logging.hpp"

namespace halvora {

double level_to_scale(int level) {
  if (level <= 0) return 0.0;
  // Full scale 32768 gives 100, 181 about 50, and 1 gives 0.
  const double scaled = 100.0 * std::log10(static_cast<double>(level)) / std::log10(32768.0);
  return std::clamp(scaled, 0.0, 100.0);
}

void NoiseFloor::update(int level, const Settings& s, const EventSink& events) {
  if (!s.auto_threshold_enabled) return;
  const double g = level_to_scale(level);
  const double floor = floor_.load();
  if (floor < 0) {
    floor_ = g;  // the first block sets the floor; nothing is announced for it
    return;
  }
  const double alpha = g < floor ? s.filter_alpha_fast.value : s.filter_alpha_slow.value;
  floor_ = std::clamp(alpha * g + (1.0 - alpha) * floor, 0.0, 100.0);

  const std::optional<int> t = get_auto_threshold(s);
  if (!t) return;
  const int last = last_sent_.load();
  // Compared with the last value sent, so slow drift still gets through: after 30, 31 stays silent
  // and 32 is sent.
  if (last != NOT_SENT && std::abs(*t - last) <= 1) return;
  // Stored before sending, so an event that throws is not retried for this value.
  last_sent_ = *t;
  try {
    if (events) events("update_auto_threshold", {{"threshold", *t}});
  } catch (const std::exception& e) {
    HLV_DEBUG("Error updating auto threshold in GUI: {}", e.what());
  } catch (...) {
    HLV_DEBUG("Error updating auto threshold in GUI: {}", "unknown error");
  }
}

std::optional<int> NoiseFloor::get_auto_threshold(const Settings& s) const {
  if (!s.auto_threshold_enabled) return std::nullopt;
  const double floor = floor_.load();
  if (floor < 0) return std::nullopt;
  const double t = std::clamp(floor + s.auto_threshold_offset.value, 0.0, 100.0);
  // std::clamp lets NaN through, and converting NaN to int is undefined.
  if (std::isnan(t)) return std::nullopt;
  return static_cast<int>(t);
}

std::optional<double> NoiseFloor::noise_floor_filtered() const {
  const double floor = floor_.load();
  if (floor < 0) return std::nullopt;
  return floor;
}

std::optional<int> NoiseFloor::last_auto_threshold_sent() const {
  const int last = last_sent_.load();
  if (last == NOT_SENT) return std::nullopt;
  return last;
}

}  // namespace halvora
