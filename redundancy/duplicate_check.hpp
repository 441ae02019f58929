// The backup's delayed duplicate check: some seconds after it starts an alert, a backup looks in
// the tone tracking file for the primary's line of the same tone set; when it is there, the
// backup's recording is aborted so that the page is handled once. When in doubt the backup
// alerts: any failure leaves the alert running.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "redundancy/redundancy_config.hpp"

namespace halvora {

// Lines further apart than this are two pages, not one page heard twice.
inline constexpr double DUPLICATE_WINDOW_SECONDS = 60;

struct TrackedDetection {
  std::string description;
  double time = 0;
};

// The first line of the same description whose time is less than DUPLICATE_WINDOW_SECONDS from
// `alert_time`, either way. Lines without a tab are skipped; a line of the same description
// whose time is not a number throws std::invalid_argument.
std::optional<TrackedDetection> find_duplicate(const std::vector<std::string>& lines,
                                               const std::string& description, double alert_time);

// Sleeps seconds (wait_sec by default).
using RedundancyWait = std::function<void(double seconds)>;
void wait_sec(double seconds);

// Waits redundant_delay seconds, reads the tone tracking file and answers true when it holds a
// duplicate of the detection (logging the find and the abort request). Never throws: a failure
// is the warning "Could not check for redundant tone detection: {error}" and false.
bool redundant_delayed_check(const RedundancyConfig& config, const std::string& description,
                             double alert_time, const RedundancyWait& wait = wait_sec);

}  // namespace halvora
