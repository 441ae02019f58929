// A log destination on one file that rotates at local midnight and may be shared by several
// processes writing the same file.
#pragma once

#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace halvora {

class DailyRotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens (creating when missing) `path` for appending; keeps the `keep` newest rotated files.
  DailyRotatingFileSink(std::string path, int keep);
  ~DailyRotatingFileSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::string path_;
  int keep_;
  int fd_ = -1;
};

}  // namespace halvora
