#include "core/command_line.hpp"

#include <iostream>

#include <CLI/CLI.hpp>

namespace halvora {

ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
  ParsedCommandLine result;
  CLI::App app{"Halvora - Audio paging detection and distribution system", "halvora"};
  auto formatter = std::make_shared<CLI::Formatter>();
  app.formatter(formatter);
  app.add_option("-c,--config", result.options.config_file_path,
                 "Configuration file to use (default: config.cfg)");
  app.add_flag("--version", result.options.version, "Print version and exit");
  app.footer(
      "Examples:\n"
      "  halvora                                   Use config.cfg in the working directory\n"
      "  halvora -c station.cfg                    Use station.cfg in the working directory\n"
      "  halvora --config /etc/halvora/config.cfg  Use the settings file at that full path");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    result.exit_status = 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << formatter->make_usage(&app, "halvora") << "halvora: error: " << e.what()
              << std::endl;
    result.exit_status = 2;
  }
  return result;
}

}  // namespace halvora
