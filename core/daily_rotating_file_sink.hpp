// A log destination on one file that rotates at local midnight and may be shared by several
// processes writing the same file.
//
// Every line is written under an exclusive flock() on a lock file beside the log ("Halvora.lock"
// for "Halvora.log"), which serialises writers and rotation between processes. Under that lock
// a writer
//   1. reopens the log when the file at the path is no longer the one it has open (another
//      process rotated it, or it was deleted);
//   2. rotates when the file is not empty and was last modified on an earlier local day than
//      today: the file becomes "<name>.YYYY-MM-DD" (the day of its last line) and a new file is
//      started; when that name exists already the lines are appended to it, so none is lost;
//      after a rotation only the `keep` newest "<name>.YYYY-MM-DD" files remain;
//   3. appends the whole line with one write() on a descriptor opened with O_APPEND.
// I/O errors never escape: the line is dropped and the first failure of a run of failures is
// noted on standard error.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace halvora {

class DailyRotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens (creating when missing) `path` for appending and its lock file; throws
  // std::system_error when either cannot be opened. Keeps the `keep` newest rotated files.
  DailyRotatingFileSink(std::string path, int keep);
  ~DailyRotatingFileSink() override;

  DailyRotatingFileSink(const DailyRotatingFileSink&) = delete;
  DailyRotatingFileSink& operator=(const DailyRotatingFileSink&) = delete;

  // "<dir>/<stem>.lock" for "<dir>/<stem>.<ext>", e.g. "Halvora.lock" beside "Halvora.log". It
  // does not begin with the log's name, so listings of the log and its rotations skip it.
  static std::string lock_path_for(const std::string& log_path);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool lock_shared_file();
  void unlock_shared_file();
  bool ensure_log_is_current();
  void rotate_if_stale();
  bool rotate_to(const std::string& target);
  void prune_rotated_files();
  bool reopen_log();
  void report_failure(const std::string& what, int error_number);

  std::string path_;
  std::string lock_path_;
  int keep_;
  int fd_ = -1;
  int lock_fd_ = -1;
  bool failure_reported_ = false;
  // After a rotation that failed (e.g. a full disk) the next attempt waits a minute.
  std::chrono::steady_clock::time_point next_rotation_attempt_{};
};

}  // namespace halvora
