/*
 * Derives the log and audio folders from two remembered strings, the command-line option and the
 * logger's current folder, both guarded by one mutex. The current folder wins over the option, and
 * the option over the folder beside the executable.
 */
#include "core/paths.hpp"

#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace halvora {
namespace fs = std::filesystem;

namespace {
std::mutex dir_mutex;
std::string current_logfiles_dir;
std::string logfiles_dir_option;
}  // namespace

std::string executable_dir() {
  std::error_code ec;
  // Linux's link to the running binary; when it cannot be read, the working directory stands in.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path().string();
  return exe.parent_path().string();
}

std::string default_logfiles_dir() {
  {
    std::lock_guard<std::mutex> lock(dir_mutex);
    if (!logfiles_dir_option.empty()) return logfiles_dir_option;
  }
  return (fs::path(executable_dir()) / "logfiles").string();
}

void set_logfiles_dir_option(const std::string& dir) {
  std::error_code ec;
  // Made absolute at once, so a later change of working directory does not move the folder. An
  // empty name clears the option.
  const fs::path absolute = dir.empty() ? fs::path() : fs::absolute(dir, ec);
  std::lock_guard<std::mutex> lock(dir_mutex);
  logfiles_dir_option = absolute.string();
}

std::string logfiles_dir() {
  {
    std::lock_guard<std::mutex> lock(dir_mutex);
    if (!current_logfiles_dir.empty()) return current_logfiles_dir;
  }
  // Called after the lock is released, since default_logfiles_dir() takes the same non-recursive
  // mutex.
  return default_logfiles_dir();
}

std::string audio_dir() {
  {
    std::lock_guard<std::mutex> lock(dir_mutex);
    if (!logfiles_dir_option.empty()) {
      std::error_code ec;
      return fs::absolute(RECORDINGS_DIR, ec).string();
    }
  }
  return (fs::path(logfiles_dir()).parent_path() / "audio").string();
}

void set_current_logfiles_dir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(dir_mutex);
  current_logfiles_dir = dir;
}

}  // namespace halvora
