#include "core/heard_tones.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace halvora {

namespace {

// A peak's main lobe under the block's Hamming window: its bin and two on either side.
constexpr int LOBE_BINS = 2;
// Narrow: the log power falls from the top to the bins beside it by at least STEADY_CURVATURE
// in sum (a steady tone's falls by 3.4 to 4.0; a gliding harmonic's by far less) ...
constexpr double STEADY_CURVATURE = 3.0;
// ... or, for a tone whose top a voice's harmonic next to it bends, NARROW_SHARE of the power
// within NARROW_SPAN bins lies within the lobe and the top is still rounded (falls by at least
// ROUNDED_CURVATURE; the flat top of a tone that starts or stops within the block does not).
constexpr int NARROW_SPAN = 6;
constexpr double NARROW_SHARE = 0.4;
constexpr double ROUNDED_CURVATURE = 1.0;
// Above the median of the bins within NEIGHBOURHOOD_BINS, those within OWN_BINS aside.
constexpr int NEIGHBOURHOOD_BINS = 24;
constexpr int OWN_BINS = 3;
constexpr double ABOVE_NEIGHBOURHOOD = 3.981;  // 6 dB
// The lobe's share of the band's power.
constexpr double HEARD_SHARE = 0.03;
// At most this far below the block's peak (a voice's harmonic outweighs a tone it covers by a
// few dB; the quiet partials of a chord lie further below its loudest note).
constexpr double BELOW_PEAK = 15.85;  // 12 dB
// Clean steady tones: this far above the lowest bins on either side, with this share.
constexpr double CLEAN_ABOVE_VALLEYS = 100.0;  // 20 dB
constexpr double CLEAN_SHARE = 0.01;
// More clean steady tones than this besides the one heard: music, not a page under a voice.
constexpr int MOST_OTHER_STEADY_TONES = 1;

const double STEADY_FALL = std::exp(-STEADY_CURVATURE);
const double ROUNDED_FALL = std::exp(-ROUNDED_CURVATURE);

struct Band {
  const BlockSpectrum& s;
  double operator[](int k) const { return k >= s.low && k < s.high ? s.power[k] : 0.0; }
  bool is_peak(int k) const {
    const Band& p = *this;
    return p[k] > p[k - 1] && p[k] >= p[k + 1];
  }
  double sum(int from, int to) const {  // bins [from, to], within the band
    double total = 0;
    for (int k = std::max(from, s.low); k <= std::min(to, s.high - 1); ++k) total += s.power[k];
    return total;
  }
  double lobe(int k) const { return sum(k - LOBE_BINS, k + LOBE_BINS); }
  // ln P(k-1) - 2 ln P(k) + ln P(k+1) <= ln(fall), without logarithms.
  bool falls(int k, double fall) const {
    const Band& p = *this;
    return p[k - 1] * p[k + 1] <= fall * p[k] * p[k];
  }
  bool falls_steeply(int k) const { return falls(k, STEADY_FALL); }
};

bool is_clean_steady_tone(const Band& band, int k) {
  if (!band.falls_steeply(k) || band.lobe(k) < CLEAN_SHARE * band.s.band_power) return false;
  // The lowest bins on either side: downhill from the top, at most NARROW_SPAN bins away.
  int left = k;
  while (left > std::max(band.s.low, k - NARROW_SPAN) && band[left - 1] < band[left]) --left;
  int right = k;
  while (right < std::min(band.s.high - 1, k + NARROW_SPAN) && band[right + 1] < band[right]) ++right;
  return band[k] >= CLEAN_ABOVE_VALLEYS * std::max(band[left], band[right]);
}

bool stands_out(const Band& band, int k, std::array<double, 2 * NEIGHBOURHOOD_BINS>& around) {
  if (band.lobe(k) < HEARD_SHARE * band.s.band_power) return false;
  const bool narrow = band.falls_steeply(k) ||
                      (band.falls(k, ROUNDED_FALL) &&
                       band.lobe(k) >= NARROW_SHARE * band.sum(k - NARROW_SPAN, k + NARROW_SPAN));
  if (!narrow) return false;
  std::size_t n = 0;
  for (int i = std::max(k - NEIGHBOURHOOD_BINS, band.s.low);
       i <= std::min(k + NEIGHBOURHOOD_BINS, band.s.high - 1); ++i) {
    if (std::abs(i - k) > OWN_BINS) around[n++] = band.s.power[i];
  }
  if (n == 0) return false;
  auto middle = around.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(around.begin(), middle, around.begin() + static_cast<std::ptrdiff_t>(n));
  return band[k] >= ABOVE_NEIGHBOURHOOD * *middle;
}

}  // namespace

void find_heard_tones(const BlockSpectrum& s, const std::vector<WantedTone>& wanted,
                      HeardTones& out) {
  out.clear();
  if (s.power == nullptr || s.hz_per_bin <= 0 || s.high - s.low < 3 || s.band_power <= 0) return;
  const Band band{s};
  std::array<double, 2 * NEIGHBOURHOOD_BINS> around{};
  int clean_tones = -1;  // counted when first needed
  // A heard peak's lobe holds HEARD_SHARE of the band's power, and no bin of it more than its
  // top; the top is at most BELOW_PEAK under the block's peak.
  const double least_heard = std::max(HEARD_SHARE * s.band_power / (2 * LOBE_BINS + 1),
                                      band[s.peak] / BELOW_PEAK);

  // Peaks are searched in the bins within the tolerance of each wanted tone; the wanted tones
  // come in ascending order, so that overlapping stretches are searched once.
  int searched_to = s.low;
  for (const WantedTone& w : wanted) {
    const double tolerance = std::isfinite(w.tolerance) ? std::clamp(w.tolerance, 0.0, 0.5) : 0.0;
    const double lowest = std::ceil(w.frequency * (1 - tolerance) / s.hz_per_bin);
    const double highest = std::floor(w.frequency * (1 + tolerance) / s.hz_per_bin);
    if (!(lowest < s.high - 1) || !(highest > s.low)) continue;  // outside the band, or NaN
    const int from = std::max(static_cast<int>(std::max(lowest, s.low + 1.0)), searched_to);
    const int to = static_cast<int>(std::min(highest, s.high - 2.0));
    for (int k = from; k <= to; ++k) {
      if (s.power[k] < least_heard || k == s.peak || !band.is_peak(k) ||
          !stands_out(band, k, around))
        continue;
      if (clean_tones < 0) {
        clean_tones = 0;
        const double least = CLEAN_SHARE * s.band_power / (2 * LOBE_BINS + 1);
        for (int i = s.low + 1; i < s.high - 1; ++i) {
          if (band[i] >= least && band.is_peak(i) && is_clean_steady_tone(band, i)) ++clean_tones;
        }
      }
      const int others = clean_tones - (is_clean_steady_tone(band, k) ? 1 : 0);
      if (others <= MOST_OTHER_STEADY_TONES) out.push_back(k * s.hz_per_bin);
    }
    searched_to = std::max(searched_to, to + 1);
  }
}

}  // namespace halvora
