// Where the program keeps its files.
#pragma once

#include <string>

namespace halvora {

// Absolute directory of the running executable.
std::string executable_dir();

// "logfiles" beside the executable.
std::string default_logfiles_dir();

// The directory of the log file the program's logger writes to; the default when none.
std::string logfiles_dir();

// "audio" next to the log directory (served by the audio routes, packed by the support archive).
std::string audio_dir();

// Recordings are written to and cleaned in "audio" of the working directory.
inline constexpr const char* RECORDINGS_DIR = "audio";

// Used by setup_logging to remember where the current log file is.
void set_current_logfiles_dir(const std::string& dir);

}  // namespace halvora
