// Files for tests: a temporary folder removed with its contents when the object goes, whole-file
// reading and writing, modification times, and searching the program's log file by source
// file, level and message. Header-only: tests/support is not part of the build's source globs.
//
//   test::TempDir dir("tones");
//   test::write_file(dir.file("tones.cfg"), "[Tone1]\n...");
//   test::count_log_lines(dir.file("logs/Halvora.log"), "tone_file.cpp", "INFO", "Loaded .*");
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace halvora::test {

// A fresh folder "halvora-PREFIX-XXXXXX" under `parent` (the system's temporary folder unless
// given), removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix,
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / ("halvora-" + prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` (which may hold sub-folders) inside the folder.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Runs the test body with a different working directory and restores it afterwards.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() { std::filesystem::current_path(previous_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

// The whole content of a file, byte for byte; "" when it cannot be read.
// Seconds since the epoch of a local date and time.
inline double local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The lines of a file without their line ends.
inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Replaces the content of a file, byte for byte.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Sets a file's access and modification times to `t`.
inline void set_mtime(const std::string& path, std::time_t t) {
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat");
}

// The names of the entries of a folder, sorted.
inline std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- the program's log file ---------------------------------------------------------------

// A line of the log file written from `source` (a file name such as "tone_file.cpp") at `level`
// ("INFO", "ERROR", ...) whose message matches the regular expression `message` in full.
inline std::regex log_line_pattern(const std::string& source, const std::string& level,
                                   const std::string& message) {
  static const std::regex metacharacters(R"([.^$|()\[\]{}*+?\\])");
  const std::string escaped_source = std::regex_replace(source, metacharacters, R"(\$&)");
  return std::regex(" - " + level + " - " + escaped_source + ":\\d+ - " + message + "$");
}

// How many lines of the log file at `path` are such lines.
inline int count_log_lines(const std::string& path, const std::string& source,
                           const std::string& level, const std::string& message) {
  const std::regex pattern = log_line_pattern(source, level, message);
  int n = 0;
  for (const auto& line : read_lines(path)) n += std::regex_search(line, pattern) ? 1 : 0;
  return n;
}

// The line following each such line, in order (the details an error is logged with); a match
// on the last line has none.
inline std::vector<std::string> log_lines_after(const std::string& path, const std::string& source,
                                                const std::string& level,
                                                const std::string& message) {
  const std::regex pattern = log_line_pattern(source, level, message);
  const auto lines = read_lines(path);
  std::vector<std::string> following;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (std::regex_search(lines[i], pattern)) following.push_back(lines[i + 1]);
  }
  return following;
}

}  // namespace halvora::test
