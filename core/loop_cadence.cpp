/*
 * Times each cycle from the return of the previous read: work ends when the next read starts, the
 * whole cycle when that read returns. The sums and maxima gather until report_and_reset() prints
 * and clears them.
 */
#include "core/loop_cadence.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace halvora {

std::optional<double> LoopCadence::cycle(double read_started, double read_returned,
                                         double block_seconds) {
  std::optional<double> stall;
  // The first call has no earlier return to measure from, so it counts a block but no cycle.
  if (previous_return_ >= 0) {
    const double work = read_started - previous_return_;
    const double whole = read_returned - previous_return_;
    ++measured_;
    work_sum_ += work;
    longest_work_ = std::max(longest_work_, work);
    longest_cycle_ = std::max(longest_cycle_, whole);
    if (work > block_seconds) ++late_;
    // Both limits must be passed: with 0.1 s blocks a 0.8 s cycle is no stall, with 0.5 s blocks
    // one needs over 2.5 s.
    if (whole > STALL_BLOCKS * block_seconds && whole > STALL_SECONDS) {
      ++stalls_;
      stall = whole;
    }
  }
  previous_return_ = read_returned;
  ++blocks_;
  return stall;
}

std::string LoopCadence::report_and_reset() {
  std::string line = fmt::format(
      "Loop cadence: {} blocks, work per cycle mean {:.1f} ms, longest {:.1f} ms, longest cycle "
      "{:.1f} ms, {} late, {} stalled",
      blocks_, 1000.0 * work_sum_ / static_cast<double>(std::max(measured_, 1L)), 1000.0 * longest_work_,
      1000.0 * longest_cycle_, late_, stalls_);
  // Carried over the reset so that the cycle spanning the report is still measured.
  const double keep = previous_return_;
  *this = LoopCadence();
  previous_return_ = keep;
  return line;
}

LoopCadence& loop_cadence() {
  static LoopCadence cadence;
  return cadence;
}

}  // namespace halvora
