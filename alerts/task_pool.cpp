/*
 * Runs named tasks on worker threads that are started only when the queued jobs outnumber the idle
 * workers. A submission splits each task into two steps, run and finish, and queues them as one
 * job; a worker takes the job, runs the task, counts itself idle again and only then makes the
 * handle ready. One mutex guards the queue, the workers and their count, another the list of busy
 * tasks; the two are never held together, so they need no locking order.
 */
#include "alerts/task_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <memory>

#include "core/logging.hpp"

namespace halvora {

namespace {

// An exception_ptr cannot be read directly, so it is thrown again here to reach its text.
std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

TaskPool::TaskPool(std::size_t max_workers, std::string thread_prefix)
    : max_workers_(max_workers), thread_prefix_(std::move(thread_prefix)) {}

TaskPool::~TaskPool() {
  {
    // The flag is set under the lock so that a worker between its check and its wait cannot miss
    // the wake-up. The lock must be free again before the joins, because the workers need it to
    // empty the queue.
    std::lock_guard<std::mutex> lock(queue_lock_);
    stopping_ = true;
  }
  queue_changed_.notify_all();
  // Reads workers_ without the lock, so no submission may still be under way, and the pool must
  // not be destroyed from one of its own tasks.
  for (auto& worker : workers_) worker.join();
}

void TaskPool::worker_main(std::size_t number) {
  // Linux limits a thread name to 15 characters and a terminator, hence the cut; "HLV-Async_12"
  // has 12 and fits.
  const std::string name = thread_prefix_ + "_" + std::to_string(number);
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
  // A new worker is started while run_async holds this lock, so it gets past here only once the
  // job that caused its start is queued.
  std::unique_lock<std::mutex> lock(queue_lock_);
  for (;;) {
    queue_changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing is left to run
    Job job = std::move(queue_.front());
    queue_.pop_front();
    --waiting_workers_;
    lock.unlock();
    job.run();  // the wrapper made by run_async catches everything
    lock.lock();
    // Counted idle before finish() wakes those who wait on the handle: a caller that submits again
    // at once then finds this worker available and does not cause another thread to start.
    ++waiting_workers_;
    lock.unlock();
    job.finish();
    // Releases what the task captured while the lock is free. Left to the end of the loop body,
    // those destructors would run with queue_lock_ held.
    job = Job{};
    lock.lock();
  }
}

std::optional<TaskHandle> TaskPool::run_async(const std::string& name, std::function<void()> task) {
  std::optional<TaskHandle> handle;
  try {
    // Shared because std::function needs copyable callables and a promise can only be moved.
    auto promise = std::make_shared<std::promise<void>>();
    TaskHandle done = promise->get_future().share();
    // The wrapper: the busy entry, the call, the removal of the entry and the completion line.
    auto error_slot = std::make_shared<std::exception_ptr>();
    // The error goes to finish through error_slot, which needs no lock: the worker calls both
    // steps one after the other.
    auto wrapper = [this, name, task = std::move(task), error_slot] {
      const auto entry = std::make_pair(std::this_thread::get_id(), name);
      {
        std::lock_guard<std::mutex> lock(_pool_busy_lock);
        _pool_busy_tasks.push_back(entry);
      }
      std::exception_ptr error;
      try {
        task();
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(_pool_busy_lock);
        // A worker runs one task at a time, so thread id and name together find exactly this
        // task's entry, even when other workers run tasks of the same name.
        auto it = std::find(_pool_busy_tasks.begin(), _pool_busy_tasks.end(), entry);
        if (it != _pool_busy_tasks.end()) _pool_busy_tasks.erase(it);
      }
      // A failure to log is swallowed so that the slot below is still filled and the handle still
      // gets the task's real outcome.
      try {
        if (error) {
          HLV_ERROR("[THREAD_POOL] {} failed: {}", name, exception_text(error));
        } else {
          HLV_DEBUG("[THREAD_POOL] {} completed successfully", name);
        }
      } catch (...) {
      }
      *error_slot = error;
    };
    auto finish = [promise, error_slot] {
      if (*error_slot) {
        promise->set_exception(*error_slot);
      } else {
        promise->set_value();
      }
    };

    {
      std::lock_guard<std::mutex> lock(queue_lock_);
      // A new worker when the queued jobs (this one included) outnumber the idle workers.
      if (queue_.size() + 1 > waiting_workers_ && workers_.size() < max_workers_) {
        const std::size_t number = workers_.size();
        try {
          workers_.emplace_back([this, number] { worker_main(number); });
          worker_names_.push_back(thread_prefix_ + "_" + std::to_string(number));
          ++waiting_workers_;
        } catch (...) {
          // With at least one worker alive, a failed thread start is tolerated and the job waits
          // its turn in the queue.
          if (workers_.empty()) throw;  // nobody would ever run the job
        }
      }
      queue_.push_back(Job{name, std::move(wrapper), std::move(finish)});
    }
    queue_changed_.notify_one();
    handle = std::move(done);
  } catch (const std::exception& e) {
    HLV_ERROR("Failed to start async {}: {}", name, e.what());
    return std::nullopt;
  } catch (...) {
    HLV_ERROR("Failed to start async {}: {}", name, "unknown error");
    return std::nullopt;
  }
  // The new task may not be counted as busy yet, since its entry is made by the worker that runs
  // it.
  report_usage();
  return handle;
}

void TaskPool::report_usage() {
  try {
    std::vector<std::string> names;
    {
      // The names and the busy list are copied under separate locks, so the two figures may be
      // moments apart.
      std::lock_guard<std::mutex> lock(queue_lock_);
      names = worker_names_;
    }
    std::size_t busy = 0;
    std::vector<std::pair<std::string, std::size_t>> per_name;  // in the order first seen
    {
      std::lock_guard<std::mutex> lock(_pool_busy_lock);
      busy = _pool_busy_tasks.size();
      for (const auto& task : _pool_busy_tasks) {
        auto it = std::find_if(per_name.begin(), per_name.end(),
                               [&](const auto& counted) { return counted.first == task.second; });
        if (it == per_name.end()) {
          per_name.emplace_back(task.second, 1);
        } else {
          ++it->second;
        }
      }
    }
    if (names.size() <= 5) return;
    // Most frequent first; the stable sort keeps the order first seen among equals. Running tasks
    // a, b, b give "b x2, a x1".
    std::stable_sort(per_name.begin(), per_name.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string summary;
    for (const auto& [task_name, count] : per_name) {
      if (!summary.empty()) summary += ", ";
      summary += task_name + " x" + std::to_string(count);
    }
    std::string name_list;
    for (const auto& worker_name : names) {
      if (!name_list.empty()) name_list += ", ";
      name_list += worker_name;
    }
    HLV_INFO("[THREAD_POOL] Usage: {}/{} threads active, {} busy ({})", names.size(), max_workers_,
             busy, summary);
    HLV_INFO("[THREAD_POOL] Active threads: {}", name_list);
  } catch (...) {
    HLV_EXCEPTION("Error monitoring thread pool usage");
  }
}

std::size_t TaskPool::worker_count() const {
  std::lock_guard<std::mutex> lock(queue_lock_);
  return workers_.size();
}

std::vector<std::string> TaskPool::worker_names() const {
  std::lock_guard<std::mutex> lock(queue_lock_);
  return worker_names_;
}

std::vector<std::pair<std::thread::id, std::string>> TaskPool::busy_tasks() const {
  std::lock_guard<std::mutex> lock(_pool_busy_lock);
  return _pool_busy_tasks;
}

TaskPool& async_executor() {
  // Held by a pointer so that no destructor runs at exit, which would join the workers and wait
  // for their tasks.
  static TaskPool* pool = new TaskPool();  // lives as long as the process
  return *pool;
}

std::optional<TaskHandle> run_async(const std::string& name, std::function<void()> task) {
  return async_executor().run_async(name, std::move(task));
}

}  // namespace halvora
