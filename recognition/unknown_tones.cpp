/*
 * Turns per-block frequency estimates into records for tones that no configured set explains. Both
 * detectors apply their gates in the same order: the enable switch, the shape of the slice, the
 * tone table, then the repeat registry. The registry comes last because passing it records the
 * report, so a tone turned away earlier leaves no entry there. It is the only state kept between
 * calls and has no lock of its own, so calls on one detector must not overlap.
 */
#include "recognition/unknown_tones.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/block_size.hpp"
#include "core/logging.hpp"
#include "core/number_text.hpp"

namespace halvora {

namespace {

constexpr double SILENCE = -99999.0;

// An estimate of a block above the squelch: neither the silence marker nor 0 or less.
bool is_valid(double f) { return f != SILENCE && f > 0; }

// The tolerance is a fraction of `reference`: at 0.02 and 1000 Hz, 1019 Hz passes and 1021 Hz does
// not. Callers make sure `reference` is above 0, as it is the divisor.
bool same_tone(double f, double reference, double tolerance) {
  return std::abs(1.0 - f / reference) < tolerance;
}

std::string truncated(double f) { return std::to_string(static_cast<long long>(f)); }

}  // namespace

double unknown_tone_block_time(int sample_rate) {
  return static_cast<double>(get_optimal_chunk_size(sample_rate)) / sample_rate;
}

bool check_tone_matches_configured(double freq1, std::optional<double> freq2,
                                   const ToneTable& table) {
  HLV_INFO("Checking if {}Hz and {}Hz matches any configured tone set", format_decimal(freq1),
           freq2 ? format_decimal(*freq2) : std::string("None"));
  if (freq1 <= 0 || (freq2 && *freq2 <= 0)) return false;
  // The const table selects the with_lock overload that leaves the change count alone, so a lookup
  // does not make readers rebuild what they derived. A lone tone is compared with longTone only;
  // one that equals a set's Atone still counts as unmatched.
  return table.with_lock([&](const std::vector<ToneSet>& records) {
    for (const ToneSet& r : records) {
      const double tol = r.toneTolerance;
      if (!freq2) {
        if (r.longTone > 0 && same_tone(freq1, r.longTone, tol)) return true;
      } else if (r.Atone > 0 && r.Btone > 0 && same_tone(freq1, r.Atone, tol) &&
                 same_tone(*freq2, r.Btone, tol)) {
        return true;
      }
    }
    return false;
  });
}

std::string generate_unknown_tone_description(double freq1, std::optional<double> freq2) {
  if (!freq2) return "UNKNOWN_LONG_" + truncated(freq1) + "Hz";
  return "UNKNOWN_AB_" + truncated(freq1) + "-" + truncated(*freq2) + "Hz";
}

ToneSet create_unknown_tone_dict(double freq1, std::optional<double> freq2, double duration1,
                                 double duration2) {
  ToneSet r;
  r.description = generate_unknown_tone_description(freq1, freq2);
  if (freq2) {
    r.Atone = freq1;
    r.Btone = *freq2;
    r.AtoneLength = duration1;
    r.BtoneLength = duration2;
  } else {
    r.longTone = freq1;
    r.longToneLength = duration1;
  }
  r.gapLength = 0;
  r.toneTolerance = 0.02;
  r.releaseTime = 3.0;
  r.recordSeconds = 15;
  r.recordDelay = 0.5;
  r.ignoreAfter = -1;
  r.emailSubject = "Unknown Tone: " + r.description;
  r.emailBody = "Unknown tone pattern detected: " + r.description;
  r.cvnToneId.clear();
  r.textEmails.clear();
  r.mp3Emails.clear();
  // Unlike the other strings cleared here, this one defaults to "before record", which the record
  // would otherwise carry.
  r.textEmailSend.clear();
  r.alertCommand.clear();
  r.Active = true;
  r.unknown_tone = true;
  return r;
}

bool UnknownToneDetector::register_report(const std::string& key, double now) {
  auto it = registry_.find(key);
  // A refused report does not renew the time, so a steady tone comes through again: after a report
  // at 10.0, calls at 12.0 and 14.9 are refused and one at 15.0 is accepted.
  if (it != registry_.end() && now - it->second < UNKNOWN_TONE_REPEAT_SUPPRESSION_S)
    return false;
  registry_[key] = now;
  clear_expired_unknown_detections(now);
  return true;
}

std::optional<ToneSet> UnknownToneDetector::detect_unknown_long_tone(
    const std::vector<double>& slice, int min_valid_samples, double now, const Settings& s,
    const ToneTable& table) {
  if (s.unknown_tone_detection_enabled == 0) return std::nullopt;
  const double tol = s.unknown_tone_tolerance;

  // The oldest valid entry is the reference for the whole slice. Quiet blocks are skipped and do
  // not break the tone, but a single valid block off the reference rejects the slice.
  std::optional<double> reference;
  int valid = 0;
  for (double f : slice) {
    if (!is_valid(f)) continue;
    if (!reference) reference = f;
    ++valid;
  }
  if (!reference || valid < min_valid_samples) return std::nullopt;
  for (double f : slice)
    if (is_valid(f) && !same_tone(f, *reference, tol)) return std::nullopt;

  if (check_tone_matches_configured(*reference, std::nullopt, table)) return std::nullopt;
  if (!register_report("LONG_" + truncated(*reference), now)) return std::nullopt;

  HLV_DEBUG("Detected unknown long tone: {:.1f}Hz ", *reference);
  return create_unknown_tone_dict(*reference, std::nullopt, s.unknown_longtone_minlength, 0);
}

std::optional<ToneSet> UnknownToneDetector::detect_unknown_ab_tone(
    const std::vector<double>& slice, double now, const Settings& s, const ToneTable& table) {
  if (s.unknown_tone_detection_enabled == 0) return std::nullopt;
  const int length = static_cast<int>(slice.size());
  // With 10 entries c is 5, so A must end at entry 5 and B start at entry 6. Fewer than 3 entries
  // leave no entry c + 1 to read.
  const int c = length / 2;
  if (c + 1 >= length) return std::nullopt;  // no room for a boundary
  const double tol = s.unknown_tone_tolerance;
  const double t = unknown_tone_block_time(s.audio_sample_rate);

  if (!is_valid(slice[c]) || !is_valid(slice[c + 1])) return std::nullopt;
  const double f1 = slice[c];      // the last A block
  const double f2 = slice[c + 1];  // the first B block
  if (same_tone(f1, f2, tol)) return std::nullopt;

  // Comparing with f1 and not with the neighbouring entry lets a slow drift end the run. With A in
  // entries 2 to 5 and c at 5, a stops at 1 and c - a gives 4 blocks.
  int a = c;
  while (a > 0 && is_valid(slice[a])) {
    if (!same_tone(slice[a], f1, tol)) break;
    --a;
  }
  const double a_duration = (c - a) * t;
  if (a_duration < s.unknown_atone_minlength) return std::nullopt;

  // The newest entry is never examined, and the B run is counted from c: one block more than
  // the B blocks found.
  int b = c + 1;
  while (b < length - 1 && is_valid(slice[b])) {
    if (!same_tone(slice[b], f2, tol)) break;
    ++b;
  }
  const double b_duration = (b - c) * t;
  if (b_duration < s.unknown_btone_minlength) return std::nullopt;

  if (check_tone_matches_configured(f1, f2, table)) return std::nullopt;
  if (!register_report("AB_" + truncated(f1) + "_" + truncated(f2), now)) return std::nullopt;

  HLV_DEBUG("Detected unknown A-B tone: {:.1f}-{:.1f}Hz for {:.1f}-{:.1f}s (minimum, may still "
            "be ongoing)",
            f1, f2, a_duration, b_duration);
  HLV_DEBUG("unknown_atone_minlength: {} unknown_btone_minlength: {}",
            format_decimal(s.unknown_atone_minlength), format_decimal(s.unknown_btone_minlength));
  return create_unknown_tone_dict(f1, f2, std::max<double>(a_duration, s.unknown_atone_minlength),
                                  std::max<double>(b_duration, s.unknown_btone_minlength));
}

void UnknownToneDetector::clear_expired_unknown_detections(double now) {
  std::erase_if(registry_, [now](const auto& entry) {
    return now - entry.second > UNKNOWN_TONE_REGISTRY_LIFETIME_S;
  });
}

}  // namespace halvora
