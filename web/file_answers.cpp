/*
 * Checks a requested file name, reads the file and builds JSON answers, keeping no state between
 * calls. is_regular_file_in applies the name check itself, while read_whole_file takes a finished
 * path and checks no name, so the lookup has to come first.
 */
#include "web/file_answers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace halvora::web {

bool is_plain_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Unsigned, because where char is signed a UTF-8 byte from 0x80 up would be negative, so below
  // 0x20 and refused.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool is_regular_file_in(const std::string& dir, const std::string& name) {
  if (!is_plain_file_name(name)) return false;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(std::filesystem::path(dir) / name, ec);
  return !ec && std::filesystem::is_regular_file(status);
}

bool read_whole_file(const std::string& path, std::string& content, std::string& error,
                     bool& missing) {
  content.clear();
  missing = false;
  // O_NOFOLLOW: the name was checked to be a regular file, not a link; keep it so.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    // With O_NOFOLLOW a link as the last path component fails with ELOOP, so it counts as missing,
    // like a deleted file.
    missing = err == ENOENT || err == ELOOP;
    error = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
    return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      error = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
      return false;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

HttpResponse lenient_json(const nlohmann::json& value, int status) {
  HttpResponse r;
  r.status = status;
  r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

}  // namespace halvora::web
