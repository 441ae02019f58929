#include "web/log_routes.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/daily_rotating_file_sink.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "web/file_answers.hpp"

namespace halvora::web {

namespace fs = std::filesystem;

namespace {

constexpr const char* ACTIVE_LOG_NAME = "Halvora.log";

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The active log file and its dated rotations, and "log_*.txt".
bool is_listed_log_name(const std::string& name) {
  return starts_with(name, ACTIVE_LOG_NAME) ||
         (starts_with(name, "log_") && ends_with(name, ".txt"));
}

// The program logger writes through a fan-out destination whose list a change of the log level
// replaces at run time, under the fan-out's own lock; dist_sink::sinks() reads it without that
// lock, so copy the list under it instead.
struct FanOutReader : spdlog::sinks::dist_sink_mt {
  static std::vector<spdlog::sink_ptr> copy_sinks(spdlog::sinks::dist_sink_mt& fan_out) {
    auto mutex_member = &FanOutReader::mutex_;
    auto sinks_member = &FanOutReader::sinks_;
    std::lock_guard<std::mutex> lock(fan_out.*mutex_member);
    return fan_out.*sinks_member;
  }
};

bool has_log_file_destination(const std::vector<spdlog::sink_ptr>& sinks, int depth = 0) {
  for (const auto& sink : sinks) {
    if (std::dynamic_pointer_cast<DailyRotatingFileSink>(sink)) return true;
    if (auto fan_out = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(sink)) {
      if (depth < 2 && has_log_file_destination(FanOutReader::copy_sinks(*fan_out), depth + 1))
        return true;
    }
  }
  return false;
}

struct LogFileEntry {
  std::string name;
  long long size = 0;
  double modified = 0.0;
};

// Quotes a file name for a Content-Disposition header (the name holds no control characters).
std::string quoted_header_value(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

HttpResponse send_log_data(const HttpRequest&) {
  if (!has_log_file_destination(program_logger().sinks()))
    return HttpResponse::json("No log file handler found");
  const std::string path = (fs::path(logfiles_dir()) / ACTIVE_LOG_NAME).string();
  std::string text, error;
  bool missing = false;
  if (!read_whole_file(path, text, error, missing)) {
    if (missing) return HttpResponse::json("Log file not found");
    return lenient_json("Error reading log file: " + error);
  }
  return lenient_json(text);
}

HttpResponse list_log_files(const HttpRequest&) {
  try {
    const std::string dir = logfiles_dir();
    std::vector<LogFileEntry> entries;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (!is_listed_log_name(name)) continue;
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      entries.push_back({name, static_cast<long long>(st.st_size),
                         static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9});
    }
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const LogFileEntry& a, const LogFileEntry& b) { return a.modified > b.modified; });
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : entries) {
      list.push_back({{"name", e.name}, {"size", e.size}, {"modified", e.modified}});
    }
    return lenient_json(list);
  } catch (const std::exception& e) {
    return lenient_json({{"error", std::string("Error listing log files: ") + e.what()}}, 500);
  }
}

HttpResponse get_log_file(const HttpRequest& request) {
  const std::string name = request.param("name");
  if (name.empty()) return HttpResponse::json("No file specified", 400);
  if (!is_plain_file_name(name)) return HttpResponse::json("Invalid filename", 400);
  const std::string dir = logfiles_dir();
  if (!is_regular_file_in(dir, name)) return HttpResponse::json("Log file not found", 404);
  std::string text, error;
  bool missing = false;
  if (!read_whole_file((fs::path(dir) / name).string(), text, error, missing)) {
    if (missing) return HttpResponse::json("Log file not found", 404);
    return lenient_json("Error reading log file: " + error, 500);
  }
  return lenient_json(text);
}

HttpResponse download_log_file(const HttpRequest& request) {
  const std::string name = request.param("name");
  if (name.empty()) return HttpResponse::json({{"error", "No file specified"}}, 400);
  if (!is_plain_file_name(name)) return HttpResponse::json({{"error", "Invalid filename"}}, 400);
  const std::string dir = logfiles_dir();
  if (!is_regular_file_in(dir, name))
    return HttpResponse::json({{"error", "Log file not found"}}, 404);
  // Read here rather than handed to the server as a file, so that a file removed meanwhile still
  // answers with this route's own text and the attachment header goes with the answer.
  HttpResponse answer;
  std::string error;
  bool missing = false;
  if (!read_whole_file((fs::path(dir) / name).string(), answer.body, error, missing)) {
    if (missing) return HttpResponse::json({{"error", "Log file not found"}}, 404);
    return lenient_json({{"error", "Error downloading log file: " + error}}, 500);
  }
  answer.content_type =
      ends_with(name, ".txt") ? "text/plain; charset=utf-8" : "application/octet-stream";
  answer.headers.emplace_back("Content-Disposition",
                              "attachment; filename=" + quoted_header_value(name));
  return answer;
}

void register_log_routes() {
  add_route("GET", "/api/log_data", send_log_data);
  add_route("GET", "/api/log_files", list_log_files);
  add_route("GET", "/api/log_file", get_log_file);
  add_route("GET", "/api/log_file_download", download_log_file);
}

}  // namespace halvora::web
