// The tone tracking file: one line per detection, "{description}\t{alert time}\n", written by the
// primary and read by the backups. On the file server the file is read, pruned of lines older
// than two hours, extended and written back whole; a local (shared-folder) file is appended to
// and only emptied at each start.
#pragma once

#include <string>
#include <vector>

#include "redundancy/redundancy_config.hpp"

namespace halvora {

inline constexpr double TRACKING_MAX_AGE_HOURS = 2;
// Detections waiting for their turn to be written; beyond this a new one is dropped (logged):
// a file server that stays away must not collect detections without end.
inline constexpr std::size_t TRACKING_QUEUE_LIMIT = 100;

// The fields of a tracking-file line: split at tabs, the line break removed.
std::vector<std::string> tracking_fields(const std::string& line);
// A text made fit for one field: tabs and line breaks become blanks.
std::string tracking_field(const std::string& text);
// "{first}\t{time}" plus any further fields, then a line feed; the time in its shortest
// decimal form.
std::string tracking_line(const std::string& first, double time, const std::string& more = "");

// The lines worth keeping of a file-server tone tracking file: with a tab and a time less than
// `max_age_seconds` older than `now`; each ends with a line feed.
std::vector<std::string> recent_tracking_lines(const std::vector<std::string>& lines, double now,
                                               double max_age_seconds);

// Adds one detection line to the tone tracking file ("ftp": read, prune, append, write back;
// "local": append). True on success; false after the warning "Could not update tracking file
// {filename}: {error}".
bool update_tracking_file(const RedundancyConfig& config, const std::string& filename,
                          const std::string& description, double alert_time,
                          double max_age_hours = TRACKING_MAX_AGE_HOURS);

// Hands the detection to the one writer of this instance, which updates the tone tracking file
// for one detection at a time in the order of the calls. Returns at once.
void queue_tracking_update(const std::string& description, double alert_time);

// Start-up, "local": empties the file (creating it when missing). Throws on failure.
void clear_local_tracking_file(const std::string& path);
// The lines of a local tracking file (the newest TRACKING_FILE_MAX_BYTES of a longer one).
// Throws when the file cannot be read.
std::vector<std::string> read_local_tracking_file(const std::string& path);

}  // namespace halvora
