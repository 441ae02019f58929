// The station's input as the detection loop heard it: the most recent blocks, numbered. An
// alert's recording reads the blocks that follow the one in which its page was recognised, so
// that a page recognised late (a backlog, a stalled or busy computer) still gets its whole
// message, and every recording hears exactly what the detector heard.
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

  // Forgets every block; numbering goes on (tests).
  void clear();

 private:
  const std::size_t capacity_;
  mutable std::mutex m_;
  mutable std::condition_variable arrived_;
  std::deque<std::vector<int16_t>> blocks_;  // oldest first
  std::uint64_t newest_ = 0;
};

// About 30 seconds of blocks at the usual rates: room for a recording that starts late.
inline constexpr std::size_t INPUT_HISTORY_BLOCKS = 160;

// The history the detection loop's reads feed.
InputHistory& input_history();

}  // namespace halvora
