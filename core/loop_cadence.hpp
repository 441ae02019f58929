// Keeps count of how well the detection loop keeps pace with its input: a cycle's own work
// (everything but waiting for the next block) must stay shorter than one block's duration, or
// blocks pile up in the input buffer and are read late.
#pragma once

#include <optional>
#include <string>

namespace halvora {

class LoopCadence {
 public:
  // One cycle: when the read began waiting and when it returned (seconds, any steady clock),
  // and the duration of one block. Returns the whole cycle's length when it was a stall: longer
  // than STALL_BLOCKS blocks and than STALL_SECONDS (the process stopped, or the computer or
  // the input hung), which the loop reports at once.
  std::optional<double> cycle(double read_started, double read_returned, double block_seconds);

  static constexpr double STALL_BLOCKS = 5;
  static constexpr double STALL_SECONDS = 1.0;

  // The figures since the previous report, as one line, and a fresh start.
  std::string report_and_reset();

  long blocks() const { return blocks_; }
  long late() const { return late_; }
  long stalls() const { return stalls_; }
  double longest_work() const { return longest_work_; }

 private:
  double previous_return_ = -1;
  long blocks_ = 0;
  long measured_ = 0;
  long late_ = 0;
  long stalls_ = 0;
  double work_sum_ = 0;
  double longest_work_ = 0;
  double longest_cycle_ = 0;
};

// The loop's own record, reported with the heartbeat.
LoopCadence& loop_cadence();

}  // namespace halvora
