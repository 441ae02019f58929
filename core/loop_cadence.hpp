// Keeps count of how well the detection loop keeps pace with its input: a cycle's own work
// (everything but waiting for the next block) must stay shorter than one block's duration, or
// blocks pile up in the input buffer and are read late.
#pragma once

#include <string>

namespace halvora {

class LoopCadence {
 public:
  // One cycle: when the read began waiting and when it returned (seconds, any steady clock),
  // and the duration of one block.
  void cycle(double read_started, double read_returned, double block_seconds);

  // The figures since the previous report, as one line, and a fresh start.
  std::string report_and_reset();

  long blocks() const { return blocks_; }
  long late() const { return late_; }
  double longest_work() const { return longest_work_; }

 private:
  double previous_return_ = -1;
  long blocks_ = 0;
  long measured_ = 0;
  long late_ = 0;
  double work_sum_ = 0;
  double longest_work_ = 0;
  double longest_cycle_ = 0;
};

// The loop's own record, reported with the heartbeat.
LoopCadence& loop_cadence();

}  // namespace halvora
