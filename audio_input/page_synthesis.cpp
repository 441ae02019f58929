/*
 * Turns page descriptions into sample buffers in two stages: the segment builders list frequencies
 * and lengths, and tones() renders such a list at one rate. build_page then joins the tone part,
 * its noise, the message and the silences. It converts no rates, so audio from read_audio_file
 * must go through resample_linear first when its rate differs from the page's. Values may exceed
 * the 16-bit range until to_pcm16, the last step, limits them. No state is kept between calls.
 */
#include "audio_input/page_synthesis.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

#include "core/settings.hpp"
#include "recognition/five_tone.hpp"

namespace halvora::synth {

namespace {

// Both the value that parsing "E" yields ('E' - 'A' + 10) and the index of the repeat tone in the
// frequency table.
constexpr int REPEAT_DIGIT = 14;  // "E"

std::string upper(std::string text) {
  // std::toupper is undefined for negative values, which a plain char can hold for non-ASCII
  // input, hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string known_code_systems() {
  std::string list;
  for (const std::string name : FIVE_TONE_CODE_SYSTEMS) {
    if (!list.empty()) list += ", ";
    list += name == "CCIR1" ? "CCIR (CCIR1)" : name;
  }
  return list;
}

}  // namespace

std::size_t sample_count(double seconds, int rate) {
  // The clamp comes before the cast because a negative value converted to an unsigned size would
  // become huge. For example 0.033 s at 11025 Hz is 363.825, so 364 samples.
  return static_cast<std::size_t>(std::llround(std::max(0.0, seconds) * rate));
}

Samples silence(double seconds, int rate) { return Samples(sample_count(seconds, rate)); }

Samples tones(const std::vector<ToneSegment>& segments, int rate, double amplitude) {
  double total = 0;
  for (const ToneSegment& s : segments) total += s.seconds;
  Samples out;
  out.reserve(sample_count(total, rate));
  double elapsed = 0;
  double phase = 0;
  for (const ToneSegment& s : segments) {
    // Both ends are rounded from the running total, not from the segment's own length. Three tones
    // of 0.033 s at 11025 Hz end at samples 364, 728 and 1091, so they last 364, 364 and 363
    // samples; rounding each length alone would give 1092.
    const std::size_t begin = sample_count(elapsed, rate);
    elapsed += s.seconds;
    const std::size_t end = sample_count(elapsed, rate);
    const double a = s.amplitude < 0 ? amplitude : s.amplitude;
    const double step = 2.0 * std::numbers::pi * s.frequency_hz / rate;
    for (std::size_t i = begin; i < end; ++i) {
      out.push_back(a * std::sin(phase));
      // The phase carries over into the next segment and is wrapped to one turn, so that it stays
      // small and sin() keeps its precision in long sequences.
      phase = std::fmod(phase + step, 2.0 * std::numbers::pi);
    }
  }
  return out;
}

// The square of a sine averages one half: a peak of 1000 gives a power of 500000.
double tone_power(double amplitude) { return amplitude * amplitude / 2.0; }

double mean_power(const Samples& s) {
  if (s.empty()) return 0.0;
  double sum = 0;
  for (double x : s) sum += x * x;
  return sum / static_cast<double>(s.size());
}

Samples white_noise(std::size_t count, double rms, std::uint32_t seed) {
  std::mt19937 generator(seed);
  // With a mean of zero the standard deviation equals the RMS, so `rms` can be passed directly.
  std::normal_distribution<double> normal(0.0, rms);
  Samples out(count);
  for (double& x : out) x = normal(generator);
  return out;
}

void add_white_noise(Samples& s, double snr_db, std::uint32_t seed, double reference_power) {
  const double reference = reference_power < 0 ? mean_power(s) : reference_power;
  // Decibels of power, hence the division by 10, and the root turns power into RMS. A reference of
  // 500000 at 20 dB leaves a noise power of 5000, an RMS of about 70.7.
  const double rms = std::sqrt(reference / std::pow(10.0, snr_db / 10.0));
  const Samples noise = white_noise(s.size(), rms, seed);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] += noise[i];
}

std::vector<std::int16_t> to_pcm16(const Samples& s) {
  std::vector<std::int16_t> out(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Limiting happens before the narrowing cast, which would otherwise wrap a loud peak to the
    // opposite sign: 40000 becomes 32767 and -40000 becomes -32768.
    out[i] = static_cast<std::int16_t>(std::clamp(std::lround(s[i]), -32768L, 32767L));
  }
  return out;
}

// Each output sample is placed at its position in the input and blended from the two samples
// around it. Taking {0, 10} from 8000 to 16000 Hz gives positions 0, 0.5, 1 and 1.5, and so 0, 5,
// 10, 10.
Samples resample_linear(const Samples& s, int from_rate, int to_rate) {
  if (from_rate <= 0 || to_rate <= 0) throw std::invalid_argument("sample rates must be positive");
  if (from_rate == to_rate || s.empty()) return s;
  const auto count = static_cast<std::size_t>(
      std::llround(static_cast<double>(s.size()) * to_rate / from_rate));
  Samples out(count);
  const double step = static_cast<double>(from_rate) / to_rate;
  for (std::size_t i = 0; i < count; ++i) {
    const double position = static_cast<double>(i) * step;
    const auto j = std::min(static_cast<std::size_t>(position), s.size() - 1);
    const double fraction = position - static_cast<double>(j);
    // The last input sample has no right neighbour, so its value is held for positions beyond it.
    const double next = j + 1 < s.size() ? s[j + 1] : s[j];
    out[i] = s[j] + (next - s[j]) * fraction;
  }
  return out;
}

std::vector<ToneSegment> two_tone_segments(double a_hz, double a_seconds, double b_hz,
                                           double b_seconds, double gap_seconds) {
  std::vector<ToneSegment> segments{{a_hz, a_seconds}};
  if (gap_seconds > 0) segments.push_back({0, gap_seconds});
  segments.push_back({b_hz, b_seconds});
  return segments;
}

std::vector<ToneSegment> long_tone_segments(double frequency_hz, double seconds) {
  return {{frequency_hz, seconds}};
}

std::string five_tone_code_system(const std::string& name) {
  std::string canonical = upper(name);
  if (canonical == "CCIR") canonical = "CCIR1";
  if (!is_five_tone_code_system(canonical)) {
    // The message quotes the name as the caller wrote it, not the upper-case form.
    throw std::invalid_argument("unknown code system '" + name + "': use one of " +
                                known_code_systems());
  }
  return canonical;
}

double five_tone_default_seconds(const std::string& code_system) {
  // Canonicalising again lets aliases such as "ccir" in and makes unknown names throw, so the
  // final return is reached for known systems only.
  const std::string system = five_tone_code_system(code_system);
  if (system == "EIA") return 0.033;
  if (system == "EEA") return 0.040;
  if (system == "CCIR1" || system == "DZVEI") return 0.100;
  return 0.070;  // ZVEI1, ZVEI2, ZVEI3, PZVEI
}

std::vector<int> five_tone_keyed_digits(const std::string& code) {
  if (code.empty()) throw std::invalid_argument("the five-tone code is empty");
  std::vector<int> keyed;
  for (char c : upper(code)) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit == REPEAT_DIGIT) {
      throw std::invalid_argument("'" + code +
                                  "': E is the repeat tone, not a digit (write a repeated digit "
                                  "twice, as in 11234)");
    }
    if (digit < 0) {
      throw std::invalid_argument("'" + code + "' is no five-tone code (digits 0-9, A-D, F)");
    }
    // The comparison is with the last keyed value, not the last character of the code. In "111"
    // the second 1 becomes 14; the third then finds 14 before it and is keyed as 1 again. No typed
    // digit can equal 14, because E was rejected above.
    keyed.push_back(!keyed.empty() && keyed.back() == digit ? REPEAT_DIGIT : digit);
  }
  return keyed;
}

std::vector<ToneSegment> five_tone_segments(const std::string& code, const std::string& code_system,
                                            double tone_seconds) {
  const auto& frequencies = fivetone_frequencies(five_tone_code_system(code_system));
  std::vector<ToneSegment> segments;
  for (int digit : five_tone_keyed_digits(code)) {
    // Digits run from 0 to 15, so the table needs an entry for F too. The amplitude stays unset,
    // which leaves the level to the caller of tones().
    segments.push_back({frequencies[static_cast<std::size_t>(digit)], tone_seconds});
  }
  return segments;
}

Samples build_page(const PageRequest& request) {
  Samples tone_part = request.tones.empty()
                          ? request.recording
                          : tones(request.tones, request.rate, request.amplitude);
  if (request.snr_db) {
    // For synthesised tones the reference comes from the requested amplitude, so neither gaps nor
    // a segment's own amplitude shift the noise level.
    const double reference =
        request.tones.empty() ? mean_power(tone_part) : tone_power(request.amplitude);
    // Noise goes in before the parts are joined, so lead-in, message and tail stay free of it.
    // tone_part is a copy, and the request's recording is not altered.
    add_white_noise(tone_part, *request.snr_db, request.noise_seed, reference);
  }
  Samples page = silence(request.lead_in_seconds, request.rate);
  page.reserve(page.size() + tone_part.size() + request.message.size() +
               sample_count(request.tail_seconds, request.rate));
  page.insert(page.end(), tone_part.begin(), tone_part.end());
  page.insert(page.end(), request.message.begin(), request.message.end());
  page.resize(page.size() + sample_count(request.tail_seconds, request.rate), 0.0);
  return page;
}

AudioFile read_audio_file(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    // Without a handle, libsndfile reports the error of the failed open through a null argument.
    throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
  }
  AudioFile audio;
  audio.rate = info.samplerate;
  const auto channels = static_cast<std::size_t>(std::max(1, info.channels));
  // libsndfile scales integer formats to [-1, 1) by 1/32768 for 16 bits: the same factor
  // back gives 16-bit files their exact sample values.
  constexpr double SCALE = 32768.0;
  std::vector<double> frames(4096 * channels);
  while (true) {
    // This call counts frames, not single values, which is why the buffer holds 4096 times the
    // channel count.
    const sf_count_t got = sf_readf_double(file, frames.data(), 4096);
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got; ++i) {
      double sum = 0;
      for (std::size_t c = 0; c < channels; ++c) sum += frames[static_cast<std::size_t>(i) * channels + c];
      // Stereo values of 0.5 and 0.25 give 32768 * 0.75 / 2 = 12288.
      audio.samples.push_back(SCALE * sum / static_cast<double>(channels));
    }
  }
  // The loop ends alike at the end of the file and on a read error, so the error state decides
  // which it was. It and its text are fetched before the handle is closed.
  const int error = sf_error(file);
  const std::string reason = sf_strerror(file);
  sf_close(file);
  if (error != SF_ERR_NO_ERROR) throw std::runtime_error("cannot read " + path + ": " + reason);
  if (audio.rate <= 0) throw std::runtime_error("cannot read " + path + ": no sample rate");
  return audio;
}


}  // namespace halvora::synth
