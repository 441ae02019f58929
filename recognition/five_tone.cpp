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
// A quiet piece this long after the last strong tone empties the register.
constexpr double REGISTER_TIMEOUT_S = 0.5;
// Piece lengths whose transforms are kept (a block gives at most two: full and last).
constexpr std::size_t MAX_CACHED_LENGTHS = 4;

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
    fftw_plan plan;
    std::vector<double> window;  // symmetric Hamming window of `length` points

    explicit Plan(std::size_t n)
        : length(n),
          input(fftw_alloc_real(n)),
          output(fftw_alloc_complex(n / 2 + 1)),
          plan(nullptr),
          window(n) {
      if (input == nullptr || output == nullptr) {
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
      input = nullptr;
      output = nullptr;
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
      const std::size_t length = end - start;
      if (2 * length < n) continue;  // shorter than half a piece
      const double piece_end = block_start + static_cast<double>(end) / rate;
      process_fivetone_chunk(block.data() + start, length, max_audio_level, piece_end, settings,
                             table, matches);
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
      strong_non_digit_run_ = 0;
      if (now - last_tone_time_ > REGISTER_TIMEOUT_S && buffer_ != EMPTY_REGISTER) {
        HLV_INFO("Clearing five-tone buffer due to timeout: {}", register_text(buffer_));
        buffer_ = EMPTY_REGISTER;
        prev_buffer_ = EMPTY_REGISTER;
      }
      return;
    }

    use_code_system(settings.tone_format);
    read_piece(samples, length, settings);

    if (last_reading_.strength > settings.tone_strength_threshold) {
      const double f = last_reading_.frequency;
      int digit = -1;
      for (int d = 0; d < 16; ++d) {
        if (std::abs(1.0 - f / (*tones_)[static_cast<std::size_t>(d)]) <
            settings.five_tone_tolerance) {
          digit = d;
          break;
        }
      }
      if (digit >= 0) {
        strong_non_digit_run_ = 0;
        if (buffer_[4] != digit) {
          HLV_INFO("Five-tone found: {} Index: {} Time: {}",
                   (*tones_)[static_cast<std::size_t>(digit)], digit, now);
          push(digit);
        }
      } else {
        // A lone piece that straddles two tones reads a frequency between them: the first
        // non-digit piece of a run is held back, the second brings its own gap and the held one.
        ++strong_non_digit_run_;
        if (strong_non_digit_run_ == 2) {
          push(FIVETONE_GAP);
          push(FIVETONE_GAP);
        } else if (strong_non_digit_run_ > 2) {
          push(FIVETONE_GAP);
        }
      }
      last_tone_time_ = now;
    } else {
      strong_non_digit_run_ = 0;
    }

    if (buffer_ != prev_buffer_) register_changed(now, table, matches);
  } catch (const std::exception& e) {
    HLV_EXCEPTION(fmt::format("Error in five-tone chunk processing: {}", e.what()));
  }
}

void FiveToneDecoder::read_piece(const int16_t* samples, std::size_t length,
                                 const FiveToneSettings& settings) {
  PieceTransform::Plan& t = transform_->for_length(length);
  for (std::size_t i = 0; i < length; ++i) t.input[i] = samples[i] * t.window[i];
  fftw_execute(t.plan);

  const std::size_t bins = length / 2 + 1;
  // Bin i lies at i * rate / length Hz; keep BAND_LOW_HZ <= f <= BAND_HIGH_HZ.
  const auto rate = static_cast<std::size_t>(settings.audio_sample_rate);
  const std::size_t low = (BAND_LOW_HZ * length + rate - 1) / rate;
  const std::size_t high = std::min(bins - 1, BAND_HIGH_HZ * length / rate);

  double sum = 0;
  double largest = 0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < bins; ++i) {
    const double m = i >= low && i <= high ? std::hypot(t.output[i][0], t.output[i][1]) : 0.0;
    sum += m;
    if (m > largest) {
      largest = m;
      k = i;
    }
  }
  const double mean = sum / static_cast<double>(bins);
  last_reading_.strength = mean > 0 ? static_cast<int>(largest / mean) : 0;

  if (largest <= 0) {
    last_reading_.frequency = 0;
    return;
  }
  // Vertex of the parabola through the log magnitudes of the peak bin and its neighbours. A
  // neighbour outside the band keeps its own magnitude: short pieces have wide bins, and a
  // tone near the band's edge (459 Hz in 62.5 Hz bins) peaks in the edge bin.
  double offset = 0;
  const auto bin_magnitude = [&](std::size_t i) {
    return std::hypot(t.output[i][0], t.output[i][1]);
  };
  const double left = k > 0 ? bin_magnitude(k - 1) : 0.0;
  const double right = k + 1 < bins ? bin_magnitude(k + 1) : 0.0;
  if (left > 0 && right > 0) {
    const double a = std::log(left);
    const double b = std::log(largest);
    const double c = std::log(right);
    const double curvature = a - 2 * b + c;
    if (curvature < 0) offset = std::clamp(0.5 * (a - c) / curvature, -0.5, 0.5);
  }
  last_reading_.frequency = (static_cast<double>(k) + offset) * settings.audio_sample_rate /
                            static_cast<double>(length) * (1.0 + settings.tone_offset);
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
  const std::string detected = register_text(buffer_);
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
