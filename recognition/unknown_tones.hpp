// Stable tones that match no configured tone set: a single long tone, or an A tone followed at
// once by a different B tone. Both detectors read slices of the detection buffer (one estimate
// per block, -99999 for a quiet block) and build the record the alert pipeline receives.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "recognition/tone_set.hpp"

namespace halvora {

// A report under the same key is held back for this long after the last one.
inline constexpr double UNKNOWN_TONE_REPEAT_SUPPRESSION_S = 5.0;
// Registry entries older than this are dropped by the expiry.
inline constexpr double UNKNOWN_TONE_REGISTRY_LIFETIME_S = 30.0;

// Block time for the current rate: get_optimal_chunk_size(rate) / rate.
double unknown_tone_block_time(int sample_rate);

// True when a record of the table, active or not (bridge rows included), has these
// frequencies within its tolerance: its longTone for a long tone (freq2 absent), its Atone
// and Btone for an A/B tone. A frequency of 0 or less matches nothing.
bool check_tone_matches_configured(double freq1, std::optional<double> freq2,
                                   const ToneTable& table);

// "UNKNOWN_LONG_{freq}Hz" or "UNKNOWN_AB_{freq1}-{freq2}Hz", frequencies truncated.
std::string generate_unknown_tone_description(double freq1, std::optional<double> freq2);

// The record handed to the alert pipeline. For a long tone (freq2 absent) duration1 is its
// longToneLength; for an A/B tone duration1 and duration2 are AtoneLength and BtoneLength.
ToneSet create_unknown_tone_dict(double freq1, std::optional<double> freq2, double duration1,
                                 double duration2);

class UnknownToneDetector {
 public:
  // `slice`: the newest entries of the detection buffer, oldest first. Reports the tone when
  // at least `min_valid_samples` entries are valid and all valid ones are the same tone.
  std::optional<ToneSet> detect_unknown_long_tone(const std::vector<double>& slice,
                                                  int min_valid_samples, double now,
                                                  const Settings& s, const ToneTable& table);

  // Reports an A/B tone whose boundary lies between the slice's centre int(L/2) and the
  // entry after it.
  std::optional<ToneSet> detect_unknown_ab_tone(const std::vector<double>& slice, double now,
                                                const Settings& s, const ToneTable& table);

  // Drops every registry entry whose last report is more than 30 s before `now`.
  void clear_expired_unknown_detections(double now);

  // Detection key ("LONG_1049", "AB_1000_1500") -> time of its last report.
  const std::map<std::string, double>& detected_unknown_tones() const { return registry_; }

 private:
  // Registers a report under `key` unless one was made less than 5 s ago.
  bool register_report(const std::string& key, double now);

  std::map<std::string, double> registry_;
};

}  // namespace halvora
