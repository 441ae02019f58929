#include "recognition/five_tone.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/logging.hpp"

namespace halvora {

namespace {

// Piece length: 20 ms of audio, truncated to whole samples.
constexpr int PIECES_PER_SECOND = 50;
// Every code system's tones lie between 459 and 2800 Hz; bins outside this band are ignored.
constexpr std::size_t BAND_LOW_HZ = 400;
constexpr std::size_t BAND_HIGH_HZ = 3500;
// A piece without a strong tone (quiet, or loud without one: noise) this long after the last
// strong tone empties the register.
constexpr double REGISTER_TIMEOUT_S = 0.5;
// Piece lengths whose transforms are kept (a block gives at most two: full and last).
constexpr std::size_t MAX_CACHED_LENGTHS = 4;
// Half the width of a Hamming-windowed tone's main lobe, in bins.
constexpr std::size_t MAIN_LOBE_BINS = 2;
// A piece holds a clear tone when no bin outside the tone's main lobe has more than a quarter of
// the peak's power (6 dB below it).
constexpr double SECOND_TONE_RATIO = 4.0;
// Bins beyond the band in which the peak of a half piece is still followed.
constexpr std::size_t HALF_PEAK_MARGIN_BINS = 3;
// Two readings of one steady tone differ by less than this many bins over the square root of the
// tone's strength (the spread of a reading in noise; clean tones read within the tolerance).
constexpr double READING_SPREAD_BINS = 5.0;
// Strengths are capped here (a synthetic tone without noise has almost nothing beside it).
constexpr double MAX_STRENGTH = 1e6;

using Tones = std::array<double, 16>;

struct CodeSystem {
  std::string_view name;
  Tones tones;
};

// By digit 0..F; digit E (index 14) is the repeat tone.
constexpr std::array<CodeSystem, 8> FIVETONE_FORMATS = {{
    {"CCIR1", {1981, 1124, 1197, 1275, 1358, 1446, 1540, 1640, 1747, 1860, 2400, 930, 2247, 991,
               2110, 1055}},
    {"EEA", {1981, 1124, 1197, 1275, 1358, 1446, 1540, 1640, 1747, 1860, 1055, 930, 2400, 991,
             2110, 2247}},
    {"EIA", {600, 741, 882, 1023, 1164, 1305, 1446, 1587, 1728, 1869, 2151, 2433, 2010, 2292, 459,
             1091}},
    {"ZVEI1", {2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 2800, 810, 970, 885,
               2600, 680}},
    {"ZVEI2", {2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 885, 825, 740, 680, 970,
               2600}},
    {"ZVEI3", {2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 885, 810, 2800, 680,
               970, 2600}},
    {"DZVEI", {2200, 970, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 825, 740, 2600, 885,
               2400, 680}},
    {"PZVEI", {2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 970, 810, 2800, 885,
               2600, 680}},
}};

constexpr std::array<int, 5> EMPTY_REGISTER = {FIVETONE_GAP, FIVETONE_GAP, FIVETONE_GAP,
                                               FIVETONE_GAP, FIVETONE_GAP};
constexpr std::string_view CODE_CHARACTERS = "0123456789ABCDEF";

// The first and last bin of a piece of `length` samples that lie within BAND_LOW_HZ to
// BAND_HIGH_HZ (bin i lies at i * rate / length Hz), before limiting to the piece's bins.
std::pair<std::size_t, std::size_t> band_bins(std::size_t length, int audio_sample_rate) {
  const auto rate = static_cast<std::size_t>(audio_sample_rate);
  return {(BAND_LOW_HZ * length + rate - 1) / rate, BAND_HIGH_HZ * length / rate};
}

// "[1, 2, 999, 4, 5]"
std::string register_text(const std::array<int, 5>& slots) {
  std::string text = "[";
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(slots[i]);
  }
  return text + "]";
}

// Oldest slot first; digits as one upper-case hexadecimal character, gaps as "X".
std::string raw_code_of(const std::array<int, 5>& slots) {
  std::string code;
  for (int slot : slots) {
    code += slot >= 0 && slot < 16 ? CODE_CHARACTERS[static_cast<std::size_t>(slot)] : 'X';
  }
  return code;
}

// Every repeat tone "E" stands for the raw character just before it; a leading "E" stays.
std::string processed_code_of(const std::string& raw) {
  std::string code = raw;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] == 'E') code[i] = raw[i - 1];
  }
  return code;
}

// From bin k uphill to the top of its peak, within [low, high]; `power(i)` is bin i's power.
template <typename Power>
std::size_t climb_to_peak(const Power& power, std::size_t k, std::size_t low, std::size_t high) {
  double here = power(k);
  while (true) {
    const double right = k < high ? power(k + 1) : -1.0;
    if (right > here) {
      ++k;
      here = right;
      continue;
    }
    const double left = k > low ? power(k - 1) : -1.0;
    if (left > here) {
      --k;
      here = left;
      continue;
    }
    return k;
  }
}

// Vertex of the parabola through the log powers of peak bin k and its neighbours, in bins from
// k. A neighbour outside the band keeps its own power: short pieces have wide bins, and a tone
// near the band's edge (459 Hz in 62.5 Hz bins) peaks in the edge bin. `power(i)` is bin i's
// power for i in [first, last].
template <typename Power>
double peak_offset(const Power& power, std::size_t k, std::size_t first, std::size_t last) {
  const double left = k > first ? power(k - 1) : 0.0;
  const double right = k < last ? power(k + 1) : 0.0;
  if (left <= 0 || right <= 0) return 0;
  const double a = std::log(left);
  const double b = std::log(power(k));
  const double c = std::log(right);
  const double curvature = a - 2 * b + c;
  return curvature < 0 ? std::clamp(0.5 * (a - c) / curvature, -0.5, 0.5) : 0.0;
}

bool is_complete_code(const std::string& code) {
  return code.size() == 5 && std::all_of(code.begin(), code.end(), [](char c) {
           return CODE_CHARACTERS.find(c) != std::string_view::npos;
         });
}

}  // namespace

const std::array<double, 16>& fivetone_frequencies(const std::string& code_system) {
  for (const CodeSystem& system : FIVETONE_FORMATS) {
    if (system.name == code_system) return system.tones;
  }
  throw std::out_of_range("unknown five-tone code system '" + code_system + "'");
}

std::mutex& fftw_planner_mutex() {
  static std::mutex planner;
  return planner;
}

bool has_fivetone_groups(const ToneTable& table) {
  return table.with_lock([](const std::vector<ToneSet>& records) {
    return std::any_of(records.begin(), records.end(),
                       [](const ToneSet& r) { return r.toneType == "fivetone"; });
  });
}

// The real transform of one piece length with its window and buffers, planned once.
struct FiveToneDecoder::PieceTransform {
  struct Plan {
    std::size_t length;
    double* input;
    fftw_complex* output;
    fftw_complex* half_output;  // the transform of the piece's first half
    fftw_plan plan;
    std::vector<double> window;  // symmetric Hamming window of `length` points
    std::vector<double> power;   // squared magnitudes by bin

    explicit Plan(std::size_t n)
        : length(n),
          input(fftw_alloc_real(n)),
          output(fftw_alloc_complex(n / 2 + 1)),
          half_output(fftw_alloc_complex(n / 2 + 1)),
          plan(nullptr),
          window(n),
          power(n / 2 + 1) {
      if (input == nullptr || output == nullptr || half_output == nullptr) {
        release_buffers();
        throw std::bad_alloc();
      }
      {
        std::lock_guard<std::mutex> lock(fftw_planner_mutex());
        plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), input, output, FFTW_ESTIMATE);
      }
      if (plan == nullptr) {
        release_buffers();
        throw std::runtime_error("cannot plan a transform of " + std::to_string(n) + " points");
      }
      const double span = n > 1 ? static_cast<double>(n - 1) : 1.0;
      for (std::size_t i = 0; i < n; ++i) {
        window[i] = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / span);
      }
    }
    ~Plan() {
      {
        std::lock_guard<std::mutex> lock(fftw_planner_mutex());
        fftw_destroy_plan(plan);
      }
      release_buffers();
    }
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;

    void release_buffers() {
      fftw_free(input);
      fftw_free(output);
      fftw_free(half_output);
      input = nullptr;
      output = nullptr;
      half_output = nullptr;
    }
  };

  // Most recently used first.
  std::vector<std::unique_ptr<Plan>> plans;

  Plan& for_length(std::size_t n) {
    auto found = std::find_if(plans.begin(), plans.end(),
                              [n](const std::unique_ptr<Plan>& p) { return p->length == n; });
    if (found == plans.begin() && found != plans.end()) return **found;
    if (found != plans.end()) {
      std::rotate(plans.begin(), found, found + 1);
      return *plans.front();
    }
    if (plans.size() >= MAX_CACHED_LENGTHS) plans.pop_back();
    plans.insert(plans.begin(), std::make_unique<Plan>(n));
    return *plans.front();
  }
};

FiveToneDecoder::FiveToneDecoder(double start_time, EventSink events)
    : buffer_(EMPTY_REGISTER),
      prev_buffer_(EMPTY_REGISTER),
      last_tone_time_(start_time),
      events_(std::move(events)),
      tones_(&fivetone_frequencies("EIA")),
      transform_(std::make_shared<PieceTransform>()) {
  transform_->plans.reserve(MAX_CACHED_LENGTHS);
}

std::vector<FiveToneMatch> FiveToneDecoder::process_block(const std::vector<int16_t>& block,
                                                          int max_audio_level, double block_start,
                                                          const FiveToneSettings& settings,
                                                          ToneTable& table) {
  std::vector<FiveToneMatch> matches;
  try {
    const int rate = settings.audio_sample_rate;
    if (rate < PIECES_PER_SECOND) {
      throw std::invalid_argument("audio_sample_rate " + std::to_string(rate) + " is too low");
    }
    const std::size_t n = static_cast<std::size_t>(rate / PIECES_PER_SECOND);
    for (std::size_t start = 0; start < block.size(); start += n) {
      const std::size_t end = std::min(start + n, block.size());
      std::size_t first = start;
      if (2 * (end - start) < n) {
        // Less than half a piece remains: it is read with the end of the piece before, as the
        // whole piece that ends with the block (a short tone there is not lost).
        if (block.size() < n) continue;
        first = block.size() - n;
      }
      const double piece_end = block_start + static_cast<double>(end) / rate;
      process_fivetone_chunk(block.data() + first, end - first, max_audio_level, piece_end,
                             settings, table, matches);
    }
  } catch (const std::exception& e) {
    HLV_EXCEPTION(fmt::format("Error in five-tone detection: {}", e.what()));
  }
  return matches;
}

void FiveToneDecoder::process_fivetone_chunk(const int16_t* samples, std::size_t length,
                                             int max_audio_level, double now,
                                             const FiveToneSettings& settings, ToneTable& table,
                                             std::vector<FiveToneMatch>& matches) {
  try {
    if (max_audio_level <= settings.audio_threshold) {
      previous_ = PreviousPiece{};
      clear_register_after_timeout(now);
      return;
    }

    use_code_system(settings.tone_format);
    const PieceTone tone = read_piece(samples, length, settings);

    if (tone.clear && last_reading_.strength > settings.tone_strength_threshold) {
      read_strong_piece(samples, length, tone, now, settings);
      last_tone_time_ = now;
    } else {
      previous_ = PreviousPiece{};
      clear_register_after_timeout(now);
    }

    if (buffer_ != prev_buffer_) register_changed(now, table, matches);
  } catch (const std::exception& e) {
    HLV_EXCEPTION(fmt::format("Error in five-tone chunk processing: {}", e.what()));
  }
}

void FiveToneDecoder::read_strong_piece(const int16_t* samples, std::size_t length,
                                        const PieceTone& tone, double now,
                                        const FiveToneSettings& settings) {
  const double f = last_reading_.frequency;
  const double tolerance = settings.five_tone_tolerance;
  int digit = -1;
  for (int d = 0; d < 16; ++d) {
    if (std::abs(1.0 - f / (*tones_)[static_cast<std::size_t>(d)]) < tolerance) {
      digit = d;
      break;
    }
  }

  // Each half of the piece read on its own: the halves of one steady tone read the same
  // frequency, within the tolerance or within the spread of a reading in noise; a piece whose
  // halves lie further apart is unsteady (a tone that only fills part of it, two tones, or a
  // tone gliding through the band). A piece that only continues what the piece before read (the
  // same digit within the tolerance of a steady reading, or one more piece of a run without a
  // digit) is not taken apart: its halves would change nothing.
  const double spread = READING_SPREAD_BINS * settings.audio_sample_rate /
                        static_cast<double>(length) / std::sqrt(std::max(tone.strength, 1.0));
  const double digit_hz = digit >= 0 ? (*tones_)[static_cast<std::size_t>(digit)] : 0.0;
  const bool continues =
      digit >= 0 ? previous_.digit == digit && previous_.steady &&
                       std::abs(f - previous_.frequency) <= tolerance * digit_hz
                 : previous_.non_digit;
  bool steady = continues;
  if (!continues) {
    const std::array<double, 2> halves = read_halves(samples, length, tone.bin, settings);
    steady = std::abs(halves[0] - halves[1]) <= std::max(tolerance * f, spread);
    if (digit >= 0 && std::none_of(halves.begin(), halves.end(), [&](double h) {
          return std::abs(h - f) < std::max(tolerance * f, spread);
        })) {
      // Neither half holds the tone the piece reads: two tones, one in each half, whose mixture
      // peaks between them.
      HLV_DEBUG("Five-tone piece of two tones ({} and {} Hz) read as {} Hz - no digit",
                halves[0], halves[1], f);
      digit = -1;
      steady = false;
    }
  }

  const PreviousPiece previous = previous_;
  previous_ = PreviousPiece{digit, f, steady, spread, false, false};
  if (digit >= 0) {
    const bool read_before = previous.digit == digit;
    if (read_before && previous.steady && steady &&
        std::abs(f - previous.frequency) >
            std::max(tolerance * digit_hz, std::max(spread, previous.spread))) {
      // Two steady readings of one digit further apart than the tolerance (and than readings
      // spread in noise): a tone gliding through the digit's band.
      HLV_DEBUG("Five-tone tone glides from {} to {} Hz - no digit", previous.frequency, f);
      push(FIVETONE_GAP);
      previous_ = PreviousPiece{};
      return;
    }
    // An unsteady piece counts once the next piece reads the same digit.
    if (buffer_[4] != digit && (steady || read_before)) {
      HLV_INFO("Five-tone found: {} Index: {} Time: {}", digit_hz, digit, now);
      push(digit);
    }
    return;
  }
  previous_.non_digit = true;
  // A reading just outside the tolerance of the digit the piece before read, as close to that
  // reading as two readings of one tone in noise: the same tone, read a little off.
  const bool same_tone_as_before =
      previous.digit >= 0 &&
      std::abs(f - (*tones_)[static_cast<std::size_t>(previous.digit)]) <
          tolerance * (*tones_)[static_cast<std::size_t>(previous.digit)] + spread &&
      std::abs(f - previous.frequency) <= std::max(tolerance * f, spread);
  if ((!steady || same_tone_as_before) && !previous.non_digit) {
    // A lone piece that straddles two tones reads a frequency between them: it is held back,
    // and the next non-digit piece brings its gap along with its own. So is a lone piece
    // that reads the tone before a little off.
    previous_.held_gap = true;
    return;
  }
  // A steady tone that is no digit leaves its gap at once, as does every further piece of a run.
  if (previous.held_gap) push(FIVETONE_GAP);
  push(FIVETONE_GAP);
}

void FiveToneDecoder::clear_register_after_timeout(double now) {
  if (now - last_tone_time_ > REGISTER_TIMEOUT_S && buffer_ != EMPTY_REGISTER) {
    HLV_INFO("Clearing five-tone buffer due to timeout: {}", register_text(buffer_));
    buffer_ = EMPTY_REGISTER;
    prev_buffer_ = EMPTY_REGISTER;
  }
}

FiveToneDecoder::PieceTone FiveToneDecoder::read_piece(const int16_t* samples, std::size_t length,
                                                       const FiveToneSettings& settings) {
  PieceTransform::Plan& t = transform_->for_length(length);
  for (std::size_t i = 0; i < length; ++i) t.input[i] = samples[i] * t.window[i];
  fftw_execute(t.plan);

  const std::size_t bins = length / 2 + 1;
  const auto [band_low, band_high] = band_bins(length, settings.audio_sample_rate);
  const std::size_t low = std::min(bins - 1, band_low);
  const std::size_t high = std::max(low, std::min(bins - 1, band_high));
  const double hz_per_bin = static_cast<double>(settings.audio_sample_rate) /
                            static_cast<double>(length);

  // Powers of the band's bins and of one bin on either side of it.
  const std::size_t first = low > 0 ? low - 1 : 0;
  const std::size_t last = std::min(bins - 1, high + 1);
  double* power = t.power.data();
  double band_power = 0;
  std::size_t strongest = low;
  for (std::size_t i = first; i <= last; ++i) {
    power[i] = t.output[i][0] * t.output[i][0] + t.output[i][1] * t.output[i][1];
  }
  for (std::size_t i = low; i <= high; ++i) {
    band_power += power[i];
    if (power[i] > power[strongest]) strongest = i;
  }

  // The code system's frequency with the most power in its bin and the bins beside it, followed
  // up to the top of its peak. The band's strongest bin takes its place when it is more than
  // SECOND_TONE_RATIO times the power of that peak: then the piece's tone is no digit.
  const double scale = settings.tone_offset > -1.0 ? 1.0 + settings.tone_offset : 1.0;
  const auto around = [&](std::size_t i) {
    return power[std::max(first, i - std::min(i, std::size_t{1}))] + power[i] +
           power[std::min(last, i + 1)];
  };
  std::size_t k = strongest;
  double best = -1;
  for (double tone : *tones_) {
    const auto bin = static_cast<std::size_t>(std::lround(tone / scale / hz_per_bin));
    if (bin < low || bin > high) continue;
    const double p = around(bin);
    if (p > best) {
      best = p;
      k = bin;
    }
  }
  const auto bin_power = [power](std::size_t i) { return power[i]; };
  k = climb_to_peak(bin_power, k, low, high);
  if (SECOND_TONE_RATIO * power[k] < power[strongest]) k = strongest;

  // Strength: mean power of the tone's bin and its two neighbours over the mean power of the
  // rest of the band.
  double tone_power = 0;
  std::size_t tone_bins = 0;
  for (std::size_t i = k - std::min(k, std::size_t{1}); i <= std::min(high, k + 1); ++i) {
    if (i < low) continue;
    tone_power += power[i];
    ++tone_bins;
  }
  const std::size_t rest_bins = high - low + 1 - tone_bins;
  const double rest = rest_bins > 0 ? (band_power - tone_power) / static_cast<double>(rest_bins) : 0;
  const double ratio = tone_bins == 0 ? 0
                       : rest > 0     ? tone_power / static_cast<double>(tone_bins) / rest
                                      : (tone_power > 0 ? MAX_STRENGTH : 0);
  last_reading_.strength = static_cast<int>(std::min(ratio, MAX_STRENGTH));

  // A clear tone: no bin of the band outside the tone's main lobe holds more than
  // 1 / SECOND_TONE_RATIO of the peak's power.
  PieceTone tone{k, power[k] > 0, std::min(ratio, MAX_STRENGTH)};
  for (std::size_t i = low; i <= high && tone.clear; ++i) {
    const std::size_t distance = i > k ? i - k : k - i;
    if (distance > MAIN_LOBE_BINS && SECOND_TONE_RATIO * power[i] > power[k]) tone.clear = false;
  }

  if (power[k] <= 0) {
    last_reading_.frequency = 0;
    return tone;
  }
  last_reading_.frequency = (static_cast<double>(k) + peak_offset(bin_power, k, first, last)) *
                            hz_per_bin * (1.0 + settings.tone_offset);
  return tone;
}

std::array<double, 2> FiveToneDecoder::read_halves(const int16_t* samples, std::size_t length,
                                                   std::size_t bin,
                                                   const FiveToneSettings& settings) {
  PieceTransform::Plan& t = transform_->for_length(length);
  const std::size_t half = length / 2;
  const std::size_t bins = length / 2 + 1;
  for (std::size_t i = 0; i < half; ++i) t.input[i] = samples[i] * t.window[i];
  std::fill(t.input + half, t.input + length, 0.0);
  fftw_execute_dft_r2c(t.plan, t.input, t.half_output);

  // A half's peak is twice as wide as the piece's: it may top out a few bins beyond the band.
  const auto [band_low, band_high] = band_bins(length, settings.audio_sample_rate);
  const std::size_t high = std::min(bins - 2, band_high + HALF_PEAK_MARGIN_BINS);
  const std::size_t low =
      std::min(high, band_low > HALF_PEAK_MARGIN_BINS ? band_low - HALF_PEAK_MARGIN_BINS : 1);
  const double hz_per_bin = static_cast<double>(settings.audio_sample_rate) /
                            static_cast<double>(length);

  // The first half's spectrum, and the second half's: the whole piece's less the first half's.
  // Only the bins on the way up to a peak are needed.
  std::array<double, 2> frequencies{0.0, 0.0};
  bin = std::clamp(bin, low, high);
  for (std::size_t part = 0; part < 2; ++part) {
    const auto half_power = [&t, part](std::size_t i) {
      double re = t.half_output[i][0];
      double im = t.half_output[i][1];
      if (part == 1) {
        re = t.output[i][0] - re;
        im = t.output[i][1] - im;
      }
      return re * re + im * im;
    };
    const std::size_t k = climb_to_peak(half_power, bin, low, high);
    if (half_power(k) <= 0) continue;
    frequencies[part] = (static_cast<double>(k) + peak_offset(half_power, k, low - 1, high + 1)) *
                        hz_per_bin * (1.0 + settings.tone_offset);
  }
  return frequencies;
}

void FiveToneDecoder::use_code_system(const std::string& tone_format) {
  if (tone_format == tone_format_) return;
  try {
    tones_ = &fivetone_frequencies(tone_format);
    tone_format_ = tone_format;
    rejected_format_.clear();
  } catch (const std::out_of_range&) {
    if (tone_format != rejected_format_) {
      HLV_WARNING("Unknown five-tone format '{}' - keeping {}", tone_format, tone_format_);
      rejected_format_ = tone_format;
    }
  }
}

void FiveToneDecoder::push(int slot) {
  std::rotate(buffer_.begin(), buffer_.begin() + 1, buffer_.end());
  buffer_[4] = slot;
}

void FiveToneDecoder::register_changed(double now, ToneTable& table,
                                       std::vector<FiveToneMatch>& matches) {
  prev_buffer_ = buffer_;
  if (buffer_ == EMPTY_REGISTER) {
    send_event("tone_sequence",
               nlohmann::json{{"sequence", nlohmann::json::array({"", "", "", "", ""})}});
    send_event("tone_detected", nlohmann::json{{"code", ""}});
    return;
  }
  // The register as text only feeds log lines: not built when they are off.
  const std::string detected =
      program_logger().should_log(spdlog::level::info) ? register_text(buffer_) : std::string();
  const std::string raw_code = raw_code_of(buffer_);
  HLV_INFO("Five-tone raw code detected: {} -> {}", detected, raw_code);
  const std::string processed_code = processed_code_of(raw_code);
  if (is_complete_code(processed_code)) {
    HLV_INFO("Five-tone sequence processed: {} -> {}", raw_code, processed_code);
    check_fivetone_sets(detected, processed_code, raw_code, now, table, matches);
  } else {
    HLV_DEBUG("Invalid five-tone sequence: {} -> {}", detected, processed_code);
  }
}

void FiveToneDecoder::check_fivetone_sets(const std::string& detected_buffer,
                                          const std::string& processed_code,
                                          const std::string& /*raw_code*/, double now,
                                          ToneTable& table, std::vector<FiveToneMatch>& matches) {
  HLV_INFO("Checking five-tone sequence: {} -> {}", detected_buffer, processed_code);
  std::optional<ToneSet> match = table.with_lock([&](std::vector<ToneSet>& records) {
    for (const ToneSet& r : records) {
      if (r.toneType == "fivetone" && r.Active && r.code == processed_code) {
        return std::optional<ToneSet>(r);
      }
    }
    return std::optional<ToneSet>();
  });
  if (!match) {
    HLV_INFO("No five-tone set match found for sequence: {}", processed_code);
    return;
  }
  HLV_INFO("Five-tone set match found: {}", match->description);
  match->alert_time = now;
  match->Active = true;
  matches.push_back(FiveToneMatch{std::move(*match), now});
}

void FiveToneDecoder::send_event(const std::string& name, const nlohmann::json& data) {
  if (!events_) return;
  try {
    events_(name, data);
  } catch (const std::exception& e) {
    HLV_DEBUG("Could not send the five-tone event {}: {}", name, e.what());
  }
}

}  // namespace halvora
