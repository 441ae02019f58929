// The background task pool: the slow, network-bound work of an alert (e-mails, uploads, the
// Corvane audio alert) runs on up to 30 worker threads "HLV-Async_{n}", started on demand and
// kept alive; tasks that find every worker busy wait in a first-in, first-out queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace halvora {

inline constexpr std::size_t ASYNC_POOL_MAX_WORKERS = 30;
inline constexpr const char* ASYNC_POOL_THREAD_PREFIX = "HLV-Async";

// Becomes ready when the task has ended; holds the task's exception when it raised.
using TaskHandle = std::shared_future<void>;

class TaskPool {
 public:
  explicit TaskPool(std::size_t max_workers = ASYNC_POOL_MAX_WORKERS,
                    std::string thread_prefix = ASYNC_POOL_THREAD_PREFIX);
  // Lets the queued tasks finish, then ends the workers (the process-wide pool is never
  // destroyed).
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Submits `task` under `name` (the name of the called function, used in the log lines) and
  // returns at once; see run_async below. Never throws.
  std::optional<TaskHandle> run_async(const std::string& name, std::function<void()> task);

  // Live worker threads and their names ("HLV-Async_0", ...), in start order.
  std::size_t worker_count() const;
  std::vector<std::string> worker_names() const;
  // The tasks being run now: (worker thread id, task name), in start order.
  std::vector<std::pair<std::thread::id, std::string>> busy_tasks() const;

 private:
  struct Job {
    std::string name;
    std::function<void()> run;     // the task with its bookkeeping and completion line
    std::function<void()> finish;  // makes the handle ready, once the worker is idle again
  };
  void worker_main(std::size_t number);
  void report_usage();

  const std::size_t max_workers_;
  const std::string thread_prefix_;

  mutable std::mutex queue_lock_;  // guards the queue, the workers and the counters below
  std::condition_variable queue_changed_;
  std::deque<Job> queue_;
  std::vector<std::thread> workers_;
  std::vector<std::string> worker_names_;
  std::size_t waiting_workers_ = 0;  // workers that will take the next queued job
  bool stopping_ = false;

  mutable std::mutex _pool_busy_lock;  // guards _pool_busy_tasks only
  std::vector<std::pair<std::thread::id, std::string>> _pool_busy_tasks;
};

// The process-wide pool (created on first use, never shut down).
TaskPool& async_executor();

// Hands `task` to the process-wide pool and returns at once with a handle on its end, or
// nothing when the submission failed ("Failed to start async {name}: {error}" is logged and the
// task is not run). When the task ends, "[THREAD_POOL] {name} completed successfully" (debug)
// or "[THREAD_POOL] {name} failed: {exception}" (error) is logged. While more than 5 workers
// are alive, every submission logs the pool's usage and the workers' names.
std::optional<TaskHandle> run_async(const std::string& name, std::function<void()> task);

}  // namespace halvora
