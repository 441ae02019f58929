// Where the program keeps its files.
#pragma once

#include <string>

namespace halvora {

// Absolute directory of the running executable.
std::string executable_dir();

// The log folder given on the command line, else "logfiles" beside the executable.
std::string default_logfiles_dir();

// The log folder named on the command line (an installed program keeps its logs apart from its
// files); from then on recordings are looked up in "audio" of the working directory.
void set_logfiles_dir_option(const std::string& dir);

// The directory of the log file the program's logger writes to; the default when none.
std::string logfiles_dir();

// "audio" next to the log directory (served by the audio routes, packed by the support archive);
// with a log folder named on the command line, "audio" of the working directory.
std::string audio_dir();

// Recordings are written to and cleaned in "audio" of the working directory.
inline constexpr const char* RECORDINGS_DIR = "audio";

// Used by setup_logging to remember where the current log file is.
void set_current_logfiles_dir(const std::string& dir);

}  // namespace halvora
