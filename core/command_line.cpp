/*
 * Declares the options with CLI11 and parses them straight into the returned struct. Help and
 * errors are printed here but do not end the process: they set exit_status, which the caller must
 * check before using the options. The scan test reads the raw arguments, so it needs no prior
 * parse.
 */
#include "core/command_line.hpp"

#include <iostream>

#include <CLI/CLI.hpp>

namespace halvora {

ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
  ParsedCommandLine result;
  CLI::App app{"Halvora - Audio paging detection and distribution system", "halvora"};
  // Kept in a variable because the error branch needs it for the usage line.
  auto formatter = std::make_shared<CLI::Formatter>();
  app.formatter(formatter);
  // CLI11 writes through this reference, so an option not given keeps its default from
  // CommandLine.
  CommandLine& o = result.options;
  auto* config = app.add_option("-c,--config", o.config_file_path,
                                "Configuration file to use (default: config.cfg)");
  app.add_option("--log-dir", o.log_dir,
                 "Folder for the log files (default: logfiles beside the program); recordings "
                 "are then served from audio in the working directory");
  app.add_flag("--version", o.version, "Print version and exit");
  auto* scan = app.add_option("--scan", o.scan_files,
                              "Scan audio files for pages instead of listening; prints one JSON line per "
                              "detection")
                   ->expected(1, -1);
  // Combined with --scan this is a parse error, status 2.
  app.add_flag("--set-gui-password", o.set_gui_password,
               "Set the password that other computers log in to the web GUI with (read from the "
               "terminal, or from standard input), then exit")
      ->excludes(scan);
  app.add_option("--tones", o.tones_file, "Tone-set file for --scan (default: tones.cfg)");
  app.add_option("--tone-format", o.tone_format, "Five-tone code system for --scan");
  app.add_option("--threshold", o.threshold,
                 "Level threshold for --scan (default: the settings' value, or 500)");
  app.footer(
      "Examples:\n"
      "  halvora                                   Use config.cfg in the working directory\n"
      "  halvora -c station.cfg                    Use station.cfg in the working directory\n"
      "  halvora --config /etc/halvora/config.cfg  Use the settings file at that full path");
  // (--scan examples are in the README; the help ends with the three ways to start.)

  try {
    app.parse(argc, argv);
    // Tells an explicit "-c config.cfg" from the same path by default.
    o.config_given = config->count() > 0;
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler must come first, or help would end with
    // status 2.
    std::cout << app.help() << std::flush;
    result.exit_status = 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << formatter->make_usage(&app, "halvora") << "halvora: error: " << e.what()
              << std::endl;
    result.exit_status = 2;
  }
  return result;
}

bool is_scan_request(int argc, const char* const* argv) {
  // rfind at position 0 matches only a prefix: "--scan=a.wav" counts, "--scanner" does not.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--scan" || std::string(argv[i]).rfind("--scan=", 0) == 0) return true;
  return false;
}

}  // namespace halvora
