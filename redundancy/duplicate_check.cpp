/*
 * Decides whether another instance has already logged the same page, by waiting, reading the
 * tracking file over FTP or from disk, and searching its lines. The search throws on a time it
 * cannot read, and the check turns that, like a failed read or an unknown file_access, into a
 * warning and "no duplicate". The wait blocks the calling thread.
 */
#include "redundancy/duplicate_check.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <thread>

#include "core/logging.hpp"
#include "core/number_text.hpp"
#include "redundancy/remote_file.hpp"
#include "redundancy/tracking_file.hpp"

namespace halvora {

void wait_sec(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::optional<TrackedDetection> find_duplicate(const std::vector<std::string>& lines,
                                               const std::string& description, double alert_time) {
  // Put into the form that names have in the file, so that a tab or line break in the description
  // does not prevent a match.
  const std::string wanted = tracking_field(description);
  for (const std::string& line : lines) {
    if (line.find('\t') == std::string::npos) continue;
    const std::vector<std::string> fields = tracking_fields(line);
    // Names are compared before times are parsed, so a damaged time on another tone set's line
    // does not stop the search.
    if (fields[0] != wanted) continue;
    const std::optional<double> time = parse_decimal(fields[1]);
    if (!time || !std::isfinite(*time)) {
      throw std::invalid_argument("the time \"" + fields[1] + "\" of " + fields[0] + " is not a number");
    }
    // The limit itis outside the window: for an alert at 1000, lines at 941 and 1059 match and one
    // at 940 does not.
    if (std::fabs(*time - alert_time) < DUPLICATE_WINDOW_SECONDS) return TrackedDetection{fields[0], *time};
  }
  return std::nullopt;
}

bool redundant_delayed_check(const RedundancyConfig& config, const std::string& description,
                             double alert_time, const RedundancyWait& wait) {
  try {
    HLV_INFO("Checking for redundant tone detection: waiting {} seconds to check {}", config.redundant_delay,
             config.tone_tracking_file);
    // The wait must come before the read, or a line written during the delay would be missed.
    wait(static_cast<double>(config.redundant_delay));
    std::vector<std::string> lines;
    if (config.file_access == "ftp") {
      HLV_INFO("Checking {} on {} for duplicate of {}", config.tone_tracking_file, config.ftp_server, description);
      lines = read_remote_file(config, config.tone_tracking_file);
    } else if (config.file_access == "local") {
      HLV_INFO("Checking local {} for duplicate of {}", config.tone_tracking_file, description);
      lines = read_local_tracking_file(config.tone_tracking_file);
    } else {
      throw std::invalid_argument("file_access \"" + config.file_access + "\" is neither \"ftp\" nor \"local\"");
    }
    const std::optional<TrackedDetection> duplicate = find_duplicate(lines, description, alert_time);
    if (!duplicate) return false;
    HLV_INFO("Found duplicate tone detection: {} at {}", duplicate->description, format_decimal(duplicate->time));
    HLV_INFO("Duplicate tone detected - requesting recording abort for {}", description);
    return true;
  } catch (const std::exception& e) {
    HLV_WARNING("Could not check for redundant tone detection: {}", e.what());
  }
  return false;
}

}  // namespace halvora
