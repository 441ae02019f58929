// The program's logging: one rotating file "Halvora.log" in the log directory, mirrored to
// standard error, every line "date time - logger - LEVEL - file:line - message".
#pragma once

#include <exception>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace halvora {

// The three loggers. They live for the whole process; setup_logging replaces their
// destinations and levels, so holding a reference is always safe.
spdlog::logger& program_logger();      // "Halvora"
spdlog::logger& web_request_logger();  // the web server's request log
spdlog::logger& web_app_logger();      // the web server's application log

// Maps a level name (any letter case) to a level; any other name gives INFO.
spdlog::level::level_enum parse_log_level(const std::string& name);

// (Re)initialises logging at the given level: a fresh daily-rotating file destination on
// "Halvora.log" in the log directory beside the executable plus a console destination on
// standard error, for "Halvora"; the two web-server loggers get the same destinations one
// level stricter. Returns the program's logger.
spdlog::logger& setup_logging(const std::string& log_level_name = "INFO");

// The same, with the log file placed in `log_dir` (tests use their own folders).
spdlog::logger& setup_logging_in(const std::string& log_dir, const std::string& log_level_name);

// Logging to standard error only (the file scan writes no log file).
spdlog::logger& setup_console_logging(const std::string& log_level_name);

// The details appended under a message that is logged together with an error.
std::string describe_exception(const std::exception& e);
std::string describe_current_exception();

}  // namespace halvora

#define HLV_LOG_AT(logger, lvl, ...) \
  (logger).log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, lvl, __VA_ARGS__)

#define HLV_DEBUG(...) HLV_LOG_AT(::halvora::program_logger(), spdlog::level::debug, __VA_ARGS__)
#define HLV_INFO(...) HLV_LOG_AT(::halvora::program_logger(), spdlog::level::info, __VA_ARGS__)
#define HLV_WARNING(...) HLV_LOG_AT(::halvora::program_logger(), spdlog::level::warn, __VA_ARGS__)
#define HLV_ERROR(...) HLV_LOG_AT(::halvora::program_logger(), spdlog::level::err, __VA_ARGS__)
#define HLV_CRITICAL(...) HLV_LOG_AT(::halvora::program_logger(), spdlog::level::critical, __VA_ARGS__)

// Logs `message` at ERROR followed, on the next lines, by the details of the exception being
// handled (call inside a catch block).
#define HLV_EXCEPTION(message)                                                                \
  HLV_LOG_AT(::halvora::program_logger(), spdlog::level::err, "{}\n{}", std::string(message), \
             ::halvora::describe_current_exception())
