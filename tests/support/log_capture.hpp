// Collects the messages of the program logger while the object exists, at `level` and above
// (trace unless given); the logger's level and sinks are restored when it goes. Header-only:
// tests/support is not part of the build's source globs.
//
//   test::LogCapture log;
//   ...
//   EXPECT_EQ(log.count("Five-tone set match found: Engine 7"), 1);
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/logging.hpp"

namespace halvora::test {

class LogCapture {
 public:
  // A message with its level.
  using Entry = std::pair<spdlog::level::level_enum, std::string>;

  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace)
      : sink_(std::make_shared<Sink>()), level_(program_logger().level()) {
    dispatcher().add(sink_);
    program_logger().set_level(level);
  }
  ~LogCapture() {
    dispatcher().remove(sink_);
    program_logger().set_level(level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages with their levels, in the order they were logged.
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(sink_->entries_mutex);
    return sink_->entries;
  }
  // The messages alone.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& entry : entries()) out.push_back(std::move(entry.second));
    return out;
  }
  // How many messages are exactly `line`.
  long count(const std::string& line) const {
    const auto all = lines();
    return std::count(all.begin(), all.end(), line);
  }
  bool has(const std::string& line) const { return count(line) > 0; }
  // The messages that start with `prefix`.
  std::vector<std::string> starting_with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  bool has_prefix(const std::string& prefix) const { return !starting_with(prefix).empty(); }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex entries_mutex;
    std::vector<Entry> entries;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard<std::mutex> lock(entries_mutex);
      entries.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };
  // One sink on the logger for the whole test run, handing every message to the captures that
  // exist at the time. Captures come and go under its lock, so a thread that logs while a test
  // ends never meets a sink list in the middle of a change (the logger's own list is not
  // guarded).
  struct Dispatcher : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::shared_ptr<Sink>> captures;
    void add(const std::shared_ptr<Sink>& sink) {
      std::lock_guard<std::mutex> lock(mutex_);
      captures.push_back(sink);
    }
    void remove(const std::shared_ptr<Sink>& sink) {
      std::lock_guard<std::mutex> lock(mutex_);
      captures.erase(std::remove(captures.begin(), captures.end(), sink), captures.end());
    }
    void sink_it_(const spdlog::details::log_msg& msg) override {
      for (const auto& capture : captures) capture->sink_it_(msg);
    }
    void flush_() override {}
  };
  static Dispatcher& dispatcher() {
    static const std::shared_ptr<Dispatcher> the = [] {
      auto d = std::make_shared<Dispatcher>();
      program_logger().sinks().push_back(d);
      return d;
    }();
    return *the;
  }

  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum level_;
};

}  // namespace halvora::test
