// Whole-file reads and writes of the shared tracking files on the file server: FTP on the
// configured port, or SFTP when the port is 22 (host keys trusted on first use, recorded in
// "logfiles/known_hosts"). Each call is one connection, one transfer, then quit. Paths are
// relative to the login folder.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "redundancy/redundancy_config.hpp"

namespace halvora {

inline constexpr long FILE_SERVER_TIMEOUT_SECONDS = 10;
// A tracking file holds a line per detection of the last two hours, or a line per instance: a
// file longer than this is not a tracking file and is not read.
inline constexpr std::size_t TRACKING_FILE_MAX_BYTES = 4 << 20;

// The lines of a text, each with its line break (the last one may have none).
std::vector<std::string> split_lines(const std::string& text);
// The lines as one text.
std::string joined_lines(const std::vector<std::string>& lines);

// The lines of the file, or none on any failure (a missing file included), logged at debug
// level as "Could not read remote file {filename}: {error}".
std::vector<std::string> read_remote_file(const RedundancyConfig& config, const std::string& filename);
// Replaces the file with the lines; false after the warning "Could not write remote file
// {filename}: {error}".
bool write_remote_file(const RedundancyConfig& config, const std::string& filename,
                       const std::vector<std::string>& lines);

// Start-up: stores an empty tone tracking file and creates the instance tracking file empty
// when it does not exist (logging "successfully created ..."), over one connection. Throws on
// any failure.
void clear_remote_tracking_files(const RedundancyConfig& config);

}  // namespace halvora
