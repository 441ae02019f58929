#include "core/daily_rotating_file_sink.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

namespace halvora {

namespace {

namespace fs = std::filesystem;

constexpr int FILE_MODE = 0644;

// The local calendar day of `t` as "YYYY-MM-DD".
std::string local_day(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

bool is_day_suffix(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writes all of `size` bytes; a regular file takes them in one write() unless the disk fills.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int open_log(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, FILE_MODE);
}

}  // namespace

std::string DailyRotatingFileSink::lock_path_for(const std::string& log_path) {
  fs::path p(log_path);
  return (p.parent_path() / (p.stem().string() + ".lock")).string();
}

DailyRotatingFileSink::DailyRotatingFileSink(std::string path, int keep)
    : path_(std::move(path)), lock_path_(lock_path_for(path_)), keep_(keep) {
  lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, FILE_MODE);
  if (lock_fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + lock_path_);
  // The clean-up of old files goes by modification time; keep the lock file young.
  ::futimens(lock_fd_, nullptr);
  fd_ = open_log(path_);
  if (fd_ < 0) {
    int error_number = errno;
    ::close(lock_fd_);
    throw std::system_error(error_number, std::generic_category(), "open " + path_);
  }
}

DailyRotatingFileSink::~DailyRotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void DailyRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);

  const bool locked = lock_shared_file();
  if (ensure_log_is_current()) {
    // Without the lock another process could be rotating at the same moment: write only.
    if (locked) rotate_if_stale();
    if (fd_ >= 0) {
      if (write_all(fd_, formatted.data(), formatted.size())) {
        failure_reported_ = false;
      } else {
        report_failure("write " + path_, errno);
      }
    }
  }
  if (locked) unlock_shared_file();
}

void DailyRotatingFileSink::flush_() {
  // Every line goes to the kernel with its own write(); nothing is buffered here.
}

// Takes the exclusive lock on the lock file. A lock file that was deleted and created anew
// meanwhile is a different file: the lock is only valid on the file that is at the path now.
bool DailyRotatingFileSink::lock_shared_file() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (lock_fd_ < 0) {
      lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, FILE_MODE);
      if (lock_fd_ < 0) {
        report_failure("open " + lock_path_, errno);
        return false;
      }
      ::futimens(lock_fd_, nullptr);
    }
    int rc;
    do {
      rc = ::flock(lock_fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      report_failure("lock " + lock_path_, errno);
      return false;
    }
    struct stat held {}, at_path {};
    if (::fstat(lock_fd_, &held) == 0 && ::stat(lock_path_.c_str(), &at_path) == 0 &&
        same_file(held, at_path)) {
      return true;
    }
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  return false;
}

void DailyRotatingFileSink::unlock_shared_file() { ::flock(lock_fd_, LOCK_UN); }

// Reopens the log when the file at the path is not the one that is open (rotated or deleted
// by another process). Returns whether a log file is open.
bool DailyRotatingFileSink::ensure_log_is_current() {
  struct stat open_file {}, at_path {};
  if (fd_ >= 0 && ::fstat(fd_, &open_file) == 0 && ::stat(path_.c_str(), &at_path) == 0 &&
      same_file(open_file, at_path)) {
    return true;
  }
  return reopen_log();
}

void DailyRotatingFileSink::rotate_if_stale() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_rotation_attempt_) return;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || st.st_size == 0) return;
  const std::string last_day = local_day(st.st_mtim.tv_sec);
  if (last_day >= local_day(std::time(nullptr))) return;

  if (!rotate_to(path_ + "." + last_day)) {
    next_rotation_attempt_ = now + std::chrono::minutes(1);
    return;
  }
  reopen_log();
  prune_rotated_files();
  ::futimens(lock_fd_, nullptr);
}

// Moves the current file's lines to `target`. Called under the lock, with fd_ open on the file
// at path_. On failure nothing has changed.
bool DailyRotatingFileSink::rotate_to(const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT && ::rename(path_.c_str(), target.c_str()) == 0) return true;
    report_failure("rotate " + path_ + " to " + target, errno);
    return false;
  }

  // The dated file exists already (the clock was set back, or a copy was restored): append.
  int in = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  struct stat before {};
  const bool have_size = out >= 0 && ::fstat(out, &before) == 0;
  bool ok = in >= 0 && have_size;
  char buffer[65536];
  while (ok) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = write_all(out, buffer, static_cast<size_t>(n));
  }
  if (ok) ok = ::unlink(path_.c_str()) == 0;
  int error_number = errno;
  if (!ok && have_size) {
    // Take back a partial copy, so that the next attempt does not duplicate lines.
    if (::ftruncate(out, before.st_size) != 0) { /* the lines are at least not lost */ }
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  if (!ok) report_failure("append " + path_ + " to " + target, error_number);
  return ok;
}

void DailyRotatingFileSink::prune_rotated_files() {
  const fs::path log(path_);
  const std::string prefix = log.filename().string() + ".";
  std::vector<fs::path> rotated;
  std::error_code ec;
  for (fs::directory_iterator it(log.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        is_day_suffix(name.substr(prefix.size()))) {
      rotated.push_back(it->path());
    }
  }
  if (static_cast<int>(rotated.size()) <= keep_) return;
  // Fixed-width dates: the names sort by day. Newest first, then drop the tail.
  std::sort(rotated.begin(), rotated.end(), std::greater<>());
  for (size_t i = static_cast<size_t>(std::max(keep_, 0)); i < rotated.size(); ++i) {
    if (::unlink(rotated[i].c_str()) != 0 && errno != ENOENT) {
      report_failure("delete " + rotated[i].string(), errno);
    }
  }
}

bool DailyRotatingFileSink::reopen_log() {
  int fd = open_log(path_);
  int error_number = errno;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  if (fd_ < 0) report_failure("open " + path_, error_number);
  return fd_ >= 0;
}

// Notes the first failure of a run on standard error; lines are dropped rather than thrown.
void DailyRotatingFileSink::report_failure(const std::string& what, int error_number) {
  if (failure_reported_) return;
  failure_reported_ = true;
  const std::string reason = std::generic_category().message(error_number);
  std::fprintf(stderr, "Log file error: %s: %s\n", what.c_str(), reason.c_str());
}

}  // namespace halvora
