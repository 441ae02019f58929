#include "core/detector.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/block_level.hpp"
#include "core/logging.hpp"
#include "core/number_text.hpp"

namespace halvora {

namespace {

// A slot accepts an estimate within its relative tolerance; the far side (e > 100000) lets a
// gap slot of 0.001 Hz accept every in-band estimate and the silence marker.
bool slot_passes(double estimate, double expected, double tolerance) {
  const double e = std::abs(1.0 - estimate / expected);
  return e < tolerance || e > 100000.0;
}

// Gap slots (0.001 Hz, standing for any block) are below this; tone slots at or above it.
constexpr double LOWEST_TONE_HZ = 1.0;

bool heard_within(const HeardTones& heard, double expected, double tolerance) {
  return std::any_of(heard.begin(), heard.end(), [&](double f) {
    return std::abs(1.0 - f / expected) < tolerance;
  });
}

// Whether the n entries from `estimates` on fit the pattern: every slot takes the block's
// estimate or a tone heard beside it, and every run of slots of one tone takes the estimate at
// least once, in one of its slots or in the block just before them (where the tone began; for
// the first run that is `before`, the entry before the window, NaN when there is none).
bool pattern_fits(const double* estimates, const HeardTones* heard, const std::vector<double>& pattern,
                  std::size_t n, double tolerance, double before) {
  if (n == 0) return false;
  bool run_has_estimate = slot_passes(before, pattern[0], tolerance);
  for (std::size_t i = 0; i < n; ++i) {
    const double expected = pattern[i];
    if (i > 0 && expected != pattern[i - 1]) {
      if (pattern[i - 1] >= LOWEST_TONE_HZ && !run_has_estimate) return false;
      run_has_estimate = slot_passes(estimates[i - 1], expected, tolerance);
    }
    if (slot_passes(estimates[i], expected, tolerance)) {
      run_has_estimate = true;
    } else if (heard == nullptr || expected < LOWEST_TONE_HZ ||
               !heard_within(heard[i], expected, tolerance)) {
      return false;
    }
  }
  return pattern[n - 1] < LOWEST_TONE_HZ || run_has_estimate;
}

// Seconds of setting turned into a count of blocks, kept in a range that an int holds.
double bounded(double blocks) {
  if (std::isnan(blocks)) return 0;
  return std::clamp(blocks, -1e6, 1e6);
}

// Multiplies the block by the window into `windowed`, and writes the products back into the
// block rounded to the nearest integer (ties to even). The products lie within the 16-bit
// range, far below 2^51, where adding and taking away 1.5 * 2^52 rounds exactly as lrint does;
// written so, the loop vectorises.
void apply_window(int16_t* __restrict samples, const double* __restrict window,
                  double* __restrict windowed, int m) {
  constexpr double ROUNDING = 6755399441055744.0;  // 1.5 * 2^52
  for (int n = 0; n < m; ++n) {
    const double product = samples[n] * window[n];
    windowed[n] = product;
    samples[n] = static_cast<int16_t>(static_cast<int>((product + ROUNDING) - ROUNDING));
  }
}

Detection make_detection(ToneSet record, double now) {
  Detection d;
  d.kind = record.toneType.empty() ? "unknown" : record.toneType;
  d.record = std::move(record);
  d.time = now;
  return d;
}

}  // namespace

std::vector<ToneSet> match_tone_sets(const std::vector<double>& buffer, const ToneTable& table) {
  return match_tone_sets(buffer, {}, table);
}

std::vector<ToneSet> match_tone_sets(const std::vector<double>& buffer,
                                     const std::vector<HeardTones>& heard, const ToneTable& table,
                                     const std::function<bool(const ToneSet&)>& held) {
  const bool with_heard = !heard.empty() && heard.size() == buffer.size();
  return table.with_lock([&](const std::vector<ToneSet>& records) {
    std::vector<ToneSet> matches;
    for (const ToneSet& r : records) {
      if (!r.Active) continue;
      if (r.toneType != "abTone" && r.toneType != "longTone") continue;
      const std::size_t n =
          std::min<std::size_t>(DETECTION_BUFFER_SIZE, r.toneArray.size());
      if (n == 0 || buffer.size() < n) continue;
      if (held && held(r)) continue;
      const std::size_t first = buffer.size() - n;
      const double before = first > 0 ? buffer[first - 1] : std::nan("");
      if (!pattern_fits(buffer.data() + first, with_heard ? heard.data() + first : nullptr,
                        r.toneArray, n, r.toneTolerance, before))
        continue;
      HLV_INFO("{} Tone Set Found", r.description);
      matches.push_back(r);
    }
    return matches;
  });
}

void wanted_tones(const ToneTable& table, std::vector<WantedTone>& wanted) {
  wanted.clear();
  table.with_lock([&](const std::vector<ToneSet>& records) {
    for (const ToneSet& r : records) {
      if (!r.Active || (r.toneType != "abTone" && r.toneType != "longTone")) continue;
      const std::size_t n = std::min<std::size_t>(DETECTION_BUFFER_SIZE, r.toneArray.size());
      for (std::size_t i = 0; i < n; ++i) {
        const double f = r.toneArray[i];
        if (!(f >= LOWEST_TONE_HZ) || !std::isfinite(f) || (i > 0 && f == r.toneArray[i - 1]))
          continue;
        wanted.push_back({f, r.toneTolerance});
      }
    }
  });
  std::sort(wanted.begin(), wanted.end(), [](const WantedTone& a, const WantedTone& b) {
    return a.frequency < b.frequency || (a.frequency == b.frequency && a.tolerance > b.tolerance);
  });
  // One entry per frequency, with the largest tolerance.
  wanted.erase(std::unique(wanted.begin(), wanted.end(),
                           [](const WantedTone& a, const WantedTone& b) {
                             return a.frequency == b.frequency;
                           }),
               wanted.end());
}

// The real transform of one block length: its Hamming window, plan and buffers, made once.
// Plans are made and destroyed under the process-wide FFTW planner lock.
struct BlockTransform {
  int length;
  int bins;  // length / 2 + 1
  std::vector<double> window;
  std::vector<double> powers;  // squared magnitudes, for the fallback
  double* in = nullptr;
  fftw_complex* out = nullptr;
  fftw_plan plan = nullptr;

  explicit BlockTransform(int m) : length(m), bins(m / 2 + 1), window(m), powers(bins) {
    for (int n = 0; n < m; ++n)
      window[n] = m == 1 ? 1.0 : 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * n / (m - 1));
    std::lock_guard<std::mutex> lock(fftw_planner_mutex());
    in = fftw_alloc_real(static_cast<std::size_t>(m));
    out = fftw_alloc_complex(static_cast<std::size_t>(bins));
    plan = fftw_plan_dft_r2c_1d(m, in, out, FFTW_ESTIMATE);
  }
  ~BlockTransform() {
    std::lock_guard<std::mutex> lock(fftw_planner_mutex());
    if (plan) fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);
  }
  BlockTransform(const BlockTransform&) = delete;
  BlockTransform& operator=(const BlockTransform&) = delete;
};

struct Detector::Spectrum {
  BlockTransform regular;                // the block size fixed at start-up
  std::unique_ptr<BlockTransform> other;  // the last block of another length (short reads)

  // The last loud block's spectrum: its band's powers live in the transform's `powers`.
  BlockSpectrum last;

  explicit Spectrum(int chunk) : regular(chunk) {}

  BlockTransform& for_length(int m) {
    if (m == regular.length) return regular;
    if (!other || other->length != m) other = std::make_unique<BlockTransform>(m);
    return *other;
  }
};

Detector::Detector(int chunk, int fft_low_idx, int fft_high_idx, ToneTable& table,
                   EventSink events, double start_time)
    : chunk_(chunk),
      fft_low_idx_(fft_low_idx),
      fft_high_idx_(fft_high_idx),
      table_(table),
      events_(events),
      buffer_(DETECTION_BUFFER_SIZE, 0.0),
      heard_(DETECTION_BUFFER_SIZE),
      fivetone_(start_time, events),
      spectrum_(std::make_unique<Spectrum>(std::max(chunk, 2))) {}

Detector::~Detector() = default;

void Detector::update_noise_floor_filter(int level, const Settings& s) {
  noise_floor_.update(level, s, events_);
}

std::optional<int> Detector::get_auto_threshold(const Settings& s) const {
  return noise_floor_.get_auto_threshold(s);
}

void Detector::push_to_buffer(double value) {
  std::copy(buffer_.begin() + 1, buffer_.end(), buffer_.begin());
  buffer_.back() = value;
  // The oldest entry's heard tones become the newest's (emptied), keeping their capacity.
  std::rotate(heard_.begin(), heard_.begin() + 1, heard_.end());
  heard_.back().clear();
  newest_entry_.store(value, std::memory_order_relaxed);
  ++blocks_pushed_;
}

std::vector<double> Detector::newest_entries(int count) const {
  const auto n = static_cast<std::ptrdiff_t>(
      std::clamp<int>(count, 0, static_cast<int>(buffer_.size())));
  return std::vector<double>(buffer_.end() - n, buffer_.end());
}

double Detector::estimate_frequency(std::vector<int16_t>& block, const Settings& s) {
  const int m = static_cast<int>(block.size());
  const double half_rate = s.audio_sample_rate / 2.0;
  if (m < 2) {
    // Too short for a spectrum: the single bin lies outside the band, and the fallback has
    // no second bin to take, so the estimate stays 0.
    return 0.0;
  }

  BlockTransform& tr = spectrum_->for_length(m);
  apply_window(block.data(), tr.window.data(), tr.in, m);
  fftw_execute(tr.plan);

  // The peak search compares squared magnitudes: the same order as the magnitudes, without a
  // square root per bin. Bins outside the band count as zero. The band's powers are kept for
  // the tones heard beside the peak.
  const int low = std::clamp(fft_low_idx_, 0, tr.bins);
  const int high = std::clamp(fft_high_idx_, low, tr.bins);
  const auto power = [&tr](int k) { return tr.out[k][0] * tr.out[k][0] + tr.out[k][1] * tr.out[k][1]; };
  int peak = 0;
  double peak_power = 0.0;
  double band_power = 0.0;
  for (int k = low; k < high; ++k) {
    const double p = power(k);
    tr.powers[k] = p;
    band_power += p;
    if (p > peak_power) {
      peak_power = p;
      peak = k;
    }
  }

  double estimate = half_rate * peak / tr.bins * (1.0 + s.tone_offset);
  if (estimate != 0.0) {
    spectrum_->last = BlockSpectrum{tr.powers.data(), low, high, peak, band_power,
                                    half_rate / tr.bins * (1.0 + s.tone_offset)};
  }
  if (estimate == 0.0) {
    // The bin at the second place in ascending order of magnitude, equal magnitudes taken
    // in ascending order of index.
    for (int k = 0; k < tr.bins; ++k) tr.powers[k] = (k < low || k >= high) ? 0.0 : power(k);
    int smallest = 0;
    for (int k = 1; k < tr.bins; ++k)
      if (tr.powers[k] < tr.powers[smallest]) smallest = k;
    int second = -1;
    for (int k = 0; k < tr.bins; ++k) {
      if (k == smallest) continue;
      if (second < 0 || tr.powers[k] < tr.powers[second]) second = k;
    }
    estimate = half_rate * second / tr.bins;
  }
  return estimate;
}

std::vector<Detection> Detector::analyse_block(std::vector<int16_t>& block, int level, double now,
                                               const Settings& s) {
  std::vector<Detection> detections;

  int current_threshold = s.audio_threshold;
  bool loud = level > s.audio_threshold;
  if (s.auto_threshold_enabled) {
    if (const std::optional<int> t = noise_floor_.get_auto_threshold(s)) {
      current_threshold = *t;
      loud = level_to_scale(level) > *t;
    }
  }

  if (!loud) {
    if (below_threshold_count_ < 3) {
      ++below_threshold_count_;
      HLV_INFO("Audio below threshold: level={}, threshold={} - adding -99999 to buffer", level,
               current_threshold);
    }
    freq_ = 0;
    push_to_buffer(SILENCE_MARKER);
    return detections;
  }

  below_threshold_count_ = 0;
  spectrum_->last = BlockSpectrum{};
  const double estimate = estimate_frequency(block, s);
  // Each loud block's estimate, level and time: a figure per block, for the debug log only.
  if (program_logger().should_log(spdlog::level::debug))
    HLV_DEBUG("{} {} {}", format_decimal(estimate), level, format_decimal(now));
  push_to_buffer(estimate);
  freq_ = estimate;
  hear_tones_beside_estimate(heard_.back());

  const auto held = [this](const ToneSet& r) {
    const auto found = found_at_.find(r.description);
    const std::uint64_t length = std::min<std::size_t>(DETECTION_BUFFER_SIZE, r.toneArray.size());
    return found != found_at_.end() && blocks_pushed_ - found->second < length;
  };
  for (ToneSet& record : match_tone_sets(buffer_, heard_, table_, held)) {
    // What no pattern can still reach is forgotten.
    std::erase_if(found_at_, [this](const auto& entry) {
      return blocks_pushed_ - entry.second >= static_cast<std::uint64_t>(DETECTION_BUFFER_SIZE);
    });
    found_at_[record.description] = blocks_pushed_;
    detections.push_back(make_detection(std::move(record), now));
  }

  if (s.unknown_tone_detection_enabled != 0) feed_unknown_tone_detectors(now, s, detections);
  return detections;
}

void Detector::hear_tones_beside_estimate(HeardTones& out) {
  out.clear();
  const BlockSpectrum& spectrum = spectrum_->last;
  if (spectrum.power == nullptr || spectrum.hz_per_bin <= 0.0) return;
  // Gathered again only when the table may have changed (a reload takes effect at once).
  const std::uint64_t changes = table_.changes();
  if (changes != wanted_changes_) {
    wanted_tones(table_, wanted_);
    wanted_changes_ = changes;
  }
  find_heard_tones(spectrum, wanted_, out);
}

void Detector::feed_unknown_tone_detectors(double now, const Settings& s,
                                           std::vector<Detection>& out) {
  if (s.audio_sample_rate <= 0) return;
  const double t = unknown_tone_block_time(s.audio_sample_rate);

  const int long_blocks =
      static_cast<int>(std::nearbyint(bounded(s.unknown_longtone_minlength / t)));
  const std::vector<double> long_slice =
      newest_entries(std::min(long_blocks + 2, DETECTION_BUFFER_SIZE));
  if (auto record = unknown_.detect_unknown_long_tone(long_slice, std::max(1, long_blocks), now,
                                                      s, table_)) {
    HLV_INFO("Unknown long tone detected: {}", record->description);
    out.push_back(make_detection(std::move(*record), now));
    return;
  }

  const int half = static_cast<int>(std::max(std::ceil(bounded(s.unknown_atone_minlength / t)),
                                             std::ceil(bounded(s.unknown_btone_minlength / t))));
  const std::vector<double> ab_slice = newest_entries(std::min(2 * half + 2, DETECTION_BUFFER_SIZE));
  if (auto record = unknown_.detect_unknown_ab_tone(ab_slice, now, s, table_)) {
    HLV_INFO("Unknown A-B tone detected: {}", record->description);
    out.push_back(make_detection(std::move(*record), now));
  }
}

bool Detector::has_fivetone_groups() const { return halvora::has_fivetone_groups(table_); }

std::vector<Detection> Detector::process_fivetone(const std::vector<int16_t>& block, int level,
                                                  double now, const Settings& s) {
  FiveToneSettings settings;
  settings.tone_format = s.tone_format;
  settings.tone_strength_threshold = s.tone_strength_threshold;
  settings.five_tone_tolerance = s.five_tone_tolerance;
  settings.tone_offset = s.tone_offset;
  settings.audio_threshold = s.audio_threshold;
  settings.audio_sample_rate = s.audio_sample_rate;
  // `now` is the clock at the end of the block; the decoder times its pieces from the start.
  const double block_start =
      s.audio_sample_rate > 0
          ? now - static_cast<double>(block.size()) / s.audio_sample_rate
          : now;

  std::vector<Detection> detections;
  for (FiveToneMatch& match :
       fivetone_.process_block(block, level, block_start, settings, table_)) {
    Detection d;
    d.kind = "fivetone";
    d.record = std::move(match.record);
    d.time = match.time;
    detections.push_back(std::move(d));
  }
  return detections;
}

void Detector::clear_expired_unknown_detections(double now) {
  unknown_.clear_expired_unknown_detections(now);
}

std::vector<Detection> Detector::process(std::vector<int16_t>& block, double now,
                                         const Settings& s) {
  const int level = max_audio_level(block);
  update_noise_floor_filter(level, s);
  std::vector<Detection> detections = analyse_block(block, level, now, s);
  if (has_fivetone_groups() && now - last_fivetone_process_ >= FIVETONE_PROCESS_INTERVAL_S) {
    for (Detection& d : process_fivetone(block, level, now, s)) detections.push_back(std::move(d));
    last_fivetone_process_ = now;
  }
  return detections;
}

}  // namespace halvora
