/*
 * Converts between 16-bit samples and mu-law bytes by having libsndfile read or write a headerless
 * file held in memory. Each conversion opens its own handle over a local MemoryFile, with
 * memory_io supplying the callbacks and ulaw_info the format, and closes it before returning.
 * expand_mulaw avoids that set-up on later calls: it decodes the 256 possible codes once and then
 * looks bytes up.
 */
#include "audio_input/g711.hpp"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace halvora {

namespace {

// A growable file in memory for libsndfile's virtual I/O.

struct MemoryFile {
  std::vector<std::uint8_t> data;
  // One position serves reads and writes; a seek may leave it beyond the end of data.
  sf_count_t position = 0;
};

MemoryFile& memory(void* user) { return *static_cast<MemoryFile*>(user); }

sf_count_t memory_length(void* user) { return static_cast<sf_count_t>(memory(user).data.size()); }

// Offsets count from the start unless whence names the current position or the end. A target
// before the start returns -1 and leaves the position alone.
sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
  MemoryFile& m = memory(user);
  sf_count_t base = 0;
  if (whence == SEEK_CUR) base = m.position;
  if (whence == SEEK_END) base = static_cast<sf_count_t>(m.data.size());
  const sf_count_t target = base + offset;
  if (target < 0) return -1;
  m.position = target;
  return m.position;
}

sf_count_t memory_read(void* ptr, sf_count_t count, void* user) {
  MemoryFile& m = memory(user);
  const auto size = static_cast<sf_count_t>(m.data.size());
  // A position beyond the end counts as nothing left, so the read returns 0, not a negative count.
  const sf_count_t available = std::max<sf_count_t>(0, size - m.position);
  const sf_count_t n = std::min(count, available);
  if (n > 0) std::memcpy(ptr, m.data.data() + m.position, static_cast<std::size_t>(n));
  m.position += n;
  return n;
}

sf_count_t memory_write(const void* ptr, sf_count_t count, void* user) {
  MemoryFile& m = memory(user);
  const auto end = static_cast<std::size_t>(m.position + count);
  // Writing inside the data overwrites it; writing past the end grows the vector, with zeros in a
  // gap left by a seek.
  if (end > m.data.size()) m.data.resize(end);
  std::memcpy(m.data.data() + m.position, ptr, static_cast<std::size_t>(count));
  m.position += count;
  return count;
}

sf_count_t memory_tell(void* user) { return memory(user).position; }

SF_VIRTUAL_IO memory_io() {
  return SF_VIRTUAL_IO{memory_length, memory_seek, memory_read, memory_write, memory_tell};
}

SF_INFO ulaw_info() {
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_RAW | SF_FORMAT_ULAW;
  return info;
}

}  // namespace

std::vector<std::uint8_t> encode_ulaw(const std::vector<std::int16_t>& samples) {
  MemoryFile file;
  SF_VIRTUAL_IO io = memory_io();
  SF_INFO info = ulaw_info();
  SNDFILE* sf = sf_open_virtual(&io, SFM_WRITE, &info, &file);
  if (sf == nullptr) {
    // There is no handle to ask, so the null argument fetches the error of the failed open.
    throw std::runtime_error(std::string("cannot set up the mu-law encoder: ") + sf_strerror(nullptr));
  }
  const sf_count_t written = sf_write_short(sf, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(sf);
  // Checked after closing, when buffered bytes have reached the file: mu-law gives one byte per
  // sample.
  if (written != static_cast<sf_count_t>(samples.size()) || file.data.size() != samples.size()) {
    throw std::runtime_error("mu-law encoding failed");
  }
  return std::move(file.data);
}

std::vector<std::int16_t> decode_ulaw(const std::vector<std::uint8_t>& bytes) {
  MemoryFile file;
  file.data = bytes;
  SF_VIRTUAL_IO io = memory_io();
  SF_INFO info = ulaw_info();
  SNDFILE* sf = sf_open_virtual(&io, SFM_READ, &info, &file);
  if (sf == nullptr) {
    throw std::runtime_error(std::string("cannot set up the mu-law decoder: ") + sf_strerror(nullptr));
  }
  std::vector<std::int16_t> samples(bytes.size());
  const sf_count_t got = sf_read_short(sf, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(sf);
  // A short read trims the result, and a negative count gives an empty one.
  samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(0, got)));
  return samples;
}

std::vector<std::int16_t> expand_mulaw(const std::uint8_t* data, std::size_t size) {
  // Every code expanded once by the decoder above; then a lookup per byte.
  static const std::array<std::int16_t, 256> table = [] {
    // Runs on the first call only, with concurrent callers waiting for it; if it throws, the next
    // call tries again.
    std::vector<std::uint8_t> codes(256);
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(i);
    const std::vector<std::int16_t> expanded = decode_ulaw(codes);
    if (expanded.size() != 256) throw std::runtime_error("mu-law decoder read short");
    std::array<std::int16_t, 256> t{};
    std::copy(expanded.begin(), expanded.end(), t.begin());
    return t;
  }();
  std::vector<std::int16_t> samples(size);
  for (std::size_t i = 0; i < size; ++i) samples[i] = table[data[i]];
  return samples;
}

}  // namespace halvora
