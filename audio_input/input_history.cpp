/*
 * Keeps a bounded window of numbered blocks and the detector's reading of each, shared between
 * threads under one mutex. append adds a block with an empty reading, which note_reading fills in
 * later; read and reading wait on the same condition variable for those two steps. The two deques
 * grow and shrink together, so one index serves both.
 */
#include "audio_input/input_history.hpp"

#include <algorithm>
#include <utility>

namespace halvora {

InputHistory::InputHistory(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::uint64_t InputHistory::append(std::vector<int16_t> block) {
  std::uint64_t number = 0;
  {
    std::lock_guard<std::mutex> lock(m_);
    blocks_.push_back(std::move(block));
    readings_.emplace_back();
    if (blocks_.size() > capacity_) {
      blocks_.pop_front();
      readings_.pop_front();
    }
    number = ++newest_;
  }
  arrived_.notify_all();
  return number;
}

std::uint64_t InputHistory::newest() const {
  std::lock_guard<std::mutex> lock(m_);
  return newest_;
}

std::optional<InputHistory::Read> InputHistory::read(std::uint64_t number,
                                                     std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_);
  number = std::max<std::uint64_t>(number, 1);
  // After clear() the number may already have passed while no block is held, so both are tested.
  if (!arrived_.wait_for(lock, timeout, [&] { return newest_ >= number && !blocks_.empty(); })) return std::nullopt;
  // With 540 blocks kept and 600 the newest, the oldest is 61; asking for 50 returns 61 with 11
  // skipped.
  const std::uint64_t oldest = newest_ - blocks_.size() + 1;
  Read r;
  if (number < oldest) {
    r.skipped = oldest - number;
    number = oldest;
  }
  r.number = number;
  r.block = blocks_[static_cast<std::size_t>(number - oldest)];
  return r;
}

void InputHistory::note_reading(std::uint64_t number, double entry) {
  {
    std::lock_guard<std::mutex> lock(m_);
    const std::uint64_t oldest = newest_ - blocks_.size() + 1;
    if (blocks_.empty() || number < oldest || number > newest_) return;
    readings_[static_cast<std::size_t>(number - oldest)] = entry;
  }
  arrived_.notify_all();
}

std::optional<double> InputHistory::reading(std::uint64_t number, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_);
  std::optional<double> found;
  // Ends early without a value when the block is gone; an empty history counts as gone, whereas
  // read() would wait.
  arrived_.wait_for(lock, timeout, [&] {
    const std::uint64_t oldest = newest_ - blocks_.size() + 1;
    if (blocks_.empty() || number < oldest) return true;  // gone: nothing to wait for
    if (number > newest_) return false;
    found = readings_[static_cast<std::size_t>(number - oldest)];
    return found.has_value();
  });
  return found;
}

void InputHistory::clear() {
  std::lock_guard<std::mutex> lock(m_);
  blocks_.clear();
  readings_.clear();
}

InputHistory& input_history() {
  // Never destroyed: recording threads may still read while the program exits.
  static InputHistory* const history = new InputHistory(INPUT_HISTORY_BLOCKS);
  return *history;
}

}  // namespace halvora
