/*
 * Writes mono 16-bit samples through libsndfile and turns a failure to open, write or close into
 * an exception naming the path.
 */
#include "core/wav_file.hpp"

#include <sndfile.h>

#include <stdexcept>

namespace halvora {

void write_wav_file(const std::string& path, const std::vector<int16_t>& samples,
                    int sample_rate) {
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
  }
  // An empty vector may have a null data pointer, so nothing is written and 0 equals its size.
  const sf_count_t written =
      samples.empty() ? 0 : sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  // The error text must be fetched before sf_close, which frees the handle.
  const std::string write_error = sf_strerror(file);
  const int close_error = sf_close(file);
  if (written != static_cast<sf_count_t>(samples.size())) {
    throw std::runtime_error("cannot write " + path + ": " + write_error);
  }
  if (close_error != 0) throw std::runtime_error("cannot write " + path + ": " + sf_error_number(close_error));
}

}  // namespace halvora
