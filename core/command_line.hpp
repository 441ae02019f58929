// The command line: -c/--config, --version, -h/--help.
#pragma once

#include <optional>
#include <string>

namespace halvora {

struct CommandLine {
  std::string config_file_path = "config.cfg";
  bool version = false;
};

// Parses the options. Prints the help (status 0) or the usage and an error (status 2) itself;
// then the returned exit status is set and the caller ends the process with it.
struct ParsedCommandLine {
  CommandLine options;
  std::optional<int> exit_status;
};
ParsedCommandLine parse_command_line(int argc, const char* const* argv);

}  // namespace halvora
