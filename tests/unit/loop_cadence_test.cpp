#include "core/loop_cadence.hpp"

#include <gtest/gtest.h>

namespace halvora {
namespace {

// Block of 0.2 s; each cycle works `work` seconds, then waits for the block.
void run(LoopCadence& c, double& clock, std::initializer_list<double> works) {
  for (double work : works) {
    clock += work;
    const double started = clock;
    clock += 0.2 - std::min(work, 0.2);
    c.cycle(started, clock, 0.2);
  }
}

TEST(LoopCadence, CountsCyclesWhoseWorkOutlastsABlock) {
  LoopCadence c;
  double clock = 100;
  run(c, clock, {0.0, 0.05, 0.06, 0.25, 0.05, 0.21});
  EXPECT_EQ(c.blocks(), 6);
  EXPECT_EQ(c.late(), 2);
  EXPECT_NEAR(c.longest_work(), 0.25, 1e-9);
}

TEST(LoopCadence, ACycleFarLongerThanABlockIsAStall) {
  LoopCadence c;
  // Blocks of 0.2 s: the read of the third cycle returns 20 s after the previous one (the
  // process was stopped while it waited); 0.9 s is late work but under a second, no stall.
  EXPECT_EQ(c.cycle(0.0, 0.2, 0.2), std::nullopt);
  EXPECT_EQ(c.cycle(0.25, 0.4, 0.2), std::nullopt);
  EXPECT_NEAR(c.cycle(0.45, 20.4, 0.2).value_or(0), 20.0, 1e-9);
  EXPECT_EQ(c.cycle(21.3, 21.3, 0.2), std::nullopt);
  EXPECT_EQ(c.stalls(), 1);
  EXPECT_EQ(c.late(), 1);
  EXPECT_NE(c.report_and_reset().find("1 late, 1 stalled"), std::string::npos);
}

TEST(LoopCadence, AReportStartsAFreshCountButKeepsMeasuringAcrossIt) {
  LoopCadence c;
  double clock = 0;
  run(c, clock, {0.0, 0.3});
  const std::string line = c.report_and_reset();
  EXPECT_NE(line.find("2 blocks"), std::string::npos) << line;
  EXPECT_NE(line.find("1 late"), std::string::npos) << line;
  EXPECT_NE(line.find("longest 300.0 ms"), std::string::npos) << line;
  EXPECT_EQ(c.blocks(), 0);
  EXPECT_EQ(c.late(), 0);
  // The first cycle after the report is measured from the last read before it.
  run(c, clock, {0.4});
  EXPECT_EQ(c.late(), 1);
  EXPECT_NE(c.report_and_reset().find("mean 400.0 ms"), std::string::npos);
}

}  // namespace
}  // namespace halvora
