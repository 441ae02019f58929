// The station's input as the detection loop heard it: the most recent blocks, numbered, each
// with what the detector read in it. An alert's recording reads the blocks that follow the one
// in which its page was recognised, so that a page recognised late (a backlog, a stalled or busy
// computer) still gets its whole message, and every recording hears exactly what the detector
// heard; it judges the tone's end by the detector's reading of the blocks it reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace halvora {

class InputHistory {
 public:
  // Keeps at most `capacity` blocks (at least one).
  explicit InputHistory(std::size_t capacity);

  // Adds the newest block and returns its number (the first block is 1).
  std::uint64_t append(std::vector<int16_t> block);
  // The number of the newest block; 0 before the first.
  std::uint64_t newest() const;

  struct Read {
    std::vector<int16_t> block;
    std::uint64_t number = 0;
    // Blocks between the wanted one and the one returned that were no longer kept.
    std::uint64_t skipped = 0;
  };
  // Block `number`, waiting up to `timeout` for it to arrive. When it is older than the oldest
  // block kept, the oldest is returned with the count skipped. None when it did not arrive in
  // time.
  std::optional<Read> read(std::uint64_t number, std::chrono::milliseconds timeout) const;

  // What the detector read in block `number`: its detection-buffer entry (a frequency, or the
  // silence marker). A block no longer kept is left alone.
  void note_reading(std::uint64_t number, double entry);
  // The detector's reading of block `number`, waiting up to `timeout` for the detector to read
  // it. None when it was not read in time or the block is no longer kept.
  std::optional<double> reading(std::uint64_t number, std::chrono::milliseconds timeout) const;

  // Forgets every block; numbering goes on (tests).
  void clear();

 private:
  const std::size_t capacity_;
  mutable std::mutex m_;
  mutable std::condition_variable arrived_;
  std::deque<std::vector<int16_t>> blocks_;  // oldest first
  std::deque<std::optional<double>> readings_;  // one per block: the detector's entry
  std::uint64_t newest_ = 0;
};

// About 90 seconds of blocks at the usual rates (92 s at 48000 Hz, 100 s at 11025 Hz): room for
// a recording that starts late, after a backlog as long as the longest network buffer (60 s).
inline constexpr std::size_t INPUT_HISTORY_BLOCKS = 540;

// The history the detection loop's reads feed.
InputHistory& input_history();

}  // namespace halvora
