#include "core/paths.hpp"

#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace halvora {
namespace fs = std::filesystem;

namespace {
std::mutex dir_mutex;
std::string current_logfiles_dir;
}  // namespace

std::string executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path().string();
  return exe.parent_path().string();
}

std::string default_logfiles_dir() { return (fs::path(executable_dir()) / "logfiles").string(); }

std::string logfiles_dir() {
  std::lock_guard<std::mutex> lock(dir_mutex);
  return current_logfiles_dir.empty() ? default_logfiles_dir() : current_logfiles_dir;
}

std::string audio_dir() { return (fs::path(logfiles_dir()).parent_path() / "audio").string(); }

void set_current_logfiles_dir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(dir_mutex);
  current_logfiles_dir = dir;
}

}  // namespace halvora
