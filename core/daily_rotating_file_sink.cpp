#include "core/daily_rotating_file_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace halvora {

DailyRotatingFileSink::DailyRotatingFileSink(std::string path, int keep)
    : path_(std::move(path)), keep_(keep) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path_);
}

DailyRotatingFileSink::~DailyRotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void DailyRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  ssize_t ignored = ::write(fd_, formatted.data(), formatted.size());
  (void)ignored;
}

void DailyRotatingFileSink::flush_() {}

}  // namespace halvora
