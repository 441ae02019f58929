// Writing audio as a plain WAV file through libsndfile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvora {

// Writes a plain PCM WAV file (RIFF, format 1, one channel, 16-bit signed little-endian) at
// `sample_rate` holding `samples`, replacing any file of that name. Throws std::runtime_error
// when the file cannot be written.
void write_wav_file(const std::string& path, const std::vector<int16_t>& samples, int sample_rate);

}  // namespace halvora
