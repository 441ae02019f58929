/*
 * Keeps three process-wide loggers whose sinks and levels can be exchanged while they are in use.
 * Each logger writes to one fixed distributing sink, and a set-up call swaps the sinks behind it,
 * so references to the loggers stay valid. The set-up functions build the sinks, and
 * install_destinations gives the same ones to all three loggers, with the web loggers one level
 * stricter. The exception helpers at the end turn an error into text for a log line.
 */
#include "core/logging.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <typeinfo>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/daily_rotating_file_sink.hpp"
#include "core/paths.hpp"

namespace halvora {

namespace {

// The "%*" flag is not built into spdlog; it works only in a formatter where UpperLevelFlag is
// registered. "%s:%#" comes from the source location that the HLV_ macros pass along.
constexpr const char* LINE_PATTERN = "%Y-%m-%d %H:%M:%S - %n - %* - %s:%# - %v";
constexpr int ROTATED_FILES_KEPT = 30;

// "%*": the level in the program's own words, upper case.
class UpperLevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view text = level_text(msg.level);
    dest.append(text.data(), text.data() + text.size());
  }
  // spdlog requires custom flags to be cloneable, since copying a pattern formatter copies its
  // flags too. There is no state to carry over.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return spdlog::details::make_unique<UpperLevelFlag>();
  }

 private:
  static std::string_view level_text(spdlog::level::level_enum level) {
    // Trace shares the text of debug, and critical falls to the default.
    switch (level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        return "DEBUG";
      case spdlog::level::info:
        return "INFO";
      case spdlog::level::warn:
        return "WARNING";
      case spdlog::level::err:
        return "ERROR";
      default:
        return "CRITICAL";
    }
  }
};

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag is added before set_pattern, because setting the pattern compiles it and looks up the
  // custom flags at that moment.
  formatter->add_flag<UpperLevelFlag>('*').set_pattern(LINE_PATTERN);
  return formatter;
}

// The loggers are never destroyed: pool and server threads may still write a line
// while the program exits, after function-local statics have gone.
struct NamedLogger {
  // Declared before logger because members are initialised in this order and the logger is built
  // from it.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> destinations;
  std::shared_ptr<spdlog::logger> logger;

  explicit NamedLogger(const std::string& name)
      : destinations(std::make_shared<spdlog::sinks::dist_sink_mt>()),
        logger(std::make_shared<spdlog::logger>(name, destinations)) {
    // Until logging is set up the program prints to standard output only.
    logger->set_level(spdlog::level::off);
    // Every line that passes the logger's level is flushed at once, so little is lost if the
    // process dies.
    logger->flush_on(spdlog::level::trace);
  }
};

NamedLogger& program() {
  static NamedLogger* const l = new NamedLogger("Halvora");
  return *l;
}
NamedLogger& web_requests() {
  static NamedLogger* const l = new NamedLogger("web.requests");
  return *l;
}
NamedLogger& web_app() {
  static NamedLogger* const l = new NamedLogger("web.app");
  return *l;
}

// With the program at INFO the web loggers start at WARNING; at ERROR they move to CRITICAL, and
// at CRITICAL they stay there.
spdlog::level::level_enum one_level_stricter(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return spdlog::level::info;
    case spdlog::level::info:
      return spdlog::level::warn;
    case spdlog::level::warn:
      return spdlog::level::err;
    default:
      return spdlog::level::critical;
  }
}

// One console destination for the whole run, so lines never mix across set-ups.
spdlog::sink_ptr console_destination() {
  // The distributing sinks hold shared pointers of their own, so the console sink outlives the
  // destruction of this static while a logger still uses it.
  static const auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  console->set_formatter(make_line_formatter());
  return console;
}

void install_destinations(const std::vector<spdlog::sink_ptr>& sinks,
                          spdlog::level::level_enum level) {
  // The sinks go in before the level changes, so the first set-up does not switch a logger on
  // while it has no destination.
  program().destinations->set_sinks(sinks);
  program().logger->set_level(level);
  for (NamedLogger* web : {&web_requests(), &web_app()}) {
    web->destinations->set_sinks(sinks);
    web->logger->set_level(one_level_stricter(level));
  }
}

}  // namespace

spdlog::logger& program_logger() { return *program().logger; }
spdlog::logger& web_request_logger() { return *web_requests().logger; }
spdlog::logger& web_app_logger() { return *web_app().logger; }

spdlog::level::level_enum parse_log_level(const std::string& name) {
  std::string upper = name;
  // The character is taken as unsigned char because toupper is undefined for negative values,
  // which non-ASCII bytes can give. Only full names match: "warning" gives warn, but "warn" falls
  // through to info.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "DEBUG") return spdlog::level::debug;
  if (upper == "WARNING") return spdlog::level::warn;
  if (upper == "ERROR") return spdlog::level::err;
  if (upper == "CRITICAL") return spdlog::level::critical;
  return spdlog::level::info;
}

spdlog::logger& setup_logging(const std::string& log_level_name) {
  return setup_logging_in(default_logfiles_dir(), log_level_name);
}

spdlog::logger& setup_logging_in(const std::string& log_dir, const std::string& log_level_name) {
  const auto level = parse_log_level(log_level_name);

  std::error_code ec;
  // The error_code overload keeps a failure to create the folder from throwing here, outside the
  // try block.
  std::filesystem::create_directories(log_dir, ec);

  std::vector<spdlog::sink_ptr> sinks;
  try {
    auto file = std::make_shared<DailyRotatingFileSink>(
        (std::filesystem::path(log_dir) / "Halvora.log").string(), ROTATED_FILES_KEPT);
    file->set_formatter(make_line_formatter());
    sinks.push_back(file);
    // Set only once the file sink exists; the catch branch clears it, so no folder is recorded
    // when the file could not be opened.
    set_current_logfiles_dir(log_dir);
  } catch (const std::exception& e) {
    // Without a writable log folder the console still gets every line.
    fprintf(stderr, "Unable to open the log file in %s: %s\n", log_dir.c_str(), e.what());
    set_current_logfiles_dir("");
  }
  sinks.push_back(console_destination());
  // On a repeated set-up the earlier sinks stay in place until this call, so lines logged
  // meanwhile still reach them.
  install_destinations(sinks, level);
  return program_logger();
}

spdlog::logger& setup_console_logging(const std::string& log_level_name) {
  // Replaces the whole sink list, so a file destination from an earlier set-up no longer receives
  // lines.
  install_destinations({console_destination()}, parse_log_level(log_level_name));
  return program_logger();
}

std::string describe_exception(const std::exception& e) {
  int status = 0;
  // typeid on a reference to a polymorphic class gives the dynamic type, so a runtime_error caught
  // as std::exception reads "std::runtime_error: " plus its message.
  const char* mangled = typeid(e).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string type = (status == 0 && demangled) ? demangled : mangled;
  // __cxa_demangle allocates its result with malloc, so it is released with free, which accepts
  // the null of a failed call. The mangled name then serves as the type.
  std::free(demangled);
  return type + ": " + e.what();
}

std::string describe_current_exception() {
  try {
    // Rethrows the exception being handled to recover its type. With no exception active this
    // would end the process through std::terminate, so call it only while one is being handled.
    throw;
  } catch (const std::exception& e) {
    return describe_exception(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace halvora
