// The command line: -c/--config, --log-dir, --version, -h/--help.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace halvora {

struct CommandLine {
  std::string config_file_path = "config.cfg";
  bool config_given = false;
  // --log-dir DIR: the log folder (default: "logfiles" beside the executable).
  std::optional<std::string> log_dir;
  bool version = false;
  // --set-gui-password: store a new password for remote access to the web GUI and exit.
  bool set_gui_password = false;
  // --scan FILE...: run the detector over recordings instead of live audio.
  std::vector<std::string> scan_files;
  std::string tones_file = "tones.cfg";
  std::optional<std::string> tone_format;
  std::optional<int> threshold;
};

// True when the arguments ask for a scan (its output must stay pure JSON lines).
bool is_scan_request(int argc, const char* const* argv);

// Parses the options. Prints the help (status 0) or the usage and an error (status 2) itself;
// then the returned exit status is set and the caller ends the process with it.
struct ParsedCommandLine {
  CommandLine options;
  std::optional<int> exit_status;
};
ParsedCommandLine parse_command_line(int argc, const char* const* argv);

}  // namespace halvora
