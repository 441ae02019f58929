// The background task pool: thirty workers started on demand, a queue for the rest, the usage
// lines once more than five workers live, and the completion lines.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

#include "alerts/task_pool.hpp"
#include "support/log_capture.hpp"

using namespace halvora;
using namespace std::chrono_literals;

namespace {

// Tasks wait here until the test lets a given number of them go.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> lock(m_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_ > 0; });
    --released_;
  }
  void release(int n) {
    std::lock_guard<std::mutex> lock(m_);
    released_ += n;
    changed_.notify_all();
  }
  // Waits (up to 10 s) until `n` tasks have arrived in all.
  bool wait_arrived(int n) {
    std::unique_lock<std::mutex> lock(m_);
    return changed_.wait_for(lock, 10s, [&] { return arrived_ >= n; });
  }
  int arrived() {
    std::lock_guard<std::mutex> lock(m_);
    return arrived_;
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  int arrived_ = 0, released_ = 0;
};

bool wait_until(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  return condition();
}

}  // namespace

TEST(TaskPool, ThirtyWorkersRunAndTheThirtyFirstTaskWaitsForOne) {
  // Declared before the pool, so that the pool's workers are joined before what they use goes.
  Gate gate;
  TaskPool pool;
  std::mutex names_lock;
  std::set<std::string> thread_names;
  std::vector<TaskHandle> handles;
  for (int i = 0; i < 31; ++i) {
    auto handle = pool.run_async("send_mail", [&] {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      {
        std::lock_guard<std::mutex> lock(names_lock);
        thread_names.insert(name);
      }
      gate.pass();
    });
    ASSERT_TRUE(handle.has_value());
    handles.push_back(*handle);
  }
  ASSERT_TRUE(gate.wait_arrived(30));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gate.arrived(), 30);  // the thirty-first waits in the queue
  EXPECT_EQ(pool.worker_count(), 30u);
  EXPECT_EQ(pool.busy_tasks().size(), 30u);

  gate.release(1);
  ASSERT_TRUE(gate.wait_arrived(31));
  EXPECT_EQ(pool.worker_count(), 30u);
  gate.release(30);
  for (auto& h : handles) h.get();

  std::set<std::string> expected;
  for (int i = 0; i < 30; ++i) expected.insert("HLV-Async_" + std::to_string(i));
  EXPECT_EQ(thread_names, expected);
  EXPECT_EQ(pool.worker_names().front(), "HLV-Async_0");
  EXPECT_TRUE(wait_until([&] { return pool.busy_tasks().empty(); }));
}

TEST(TaskPool, TheSixthWorkerBringsTheUsageLines) {
  // Declared before the pool, so that the pool's workers are joined before what they use goes.
  test::LogCapture log;
  Gate gate;
  TaskPool pool;
  const char* names[] = {"send_mail", "uploadFTP", "send_mail", "uploadFTP", "send_mail"};
  for (const char* name : names) pool.run_async(name, [&] { gate.pass(); });
  ASSERT_TRUE(gate.wait_arrived(5));
  EXPECT_FALSE(log.has_prefix("[THREAD_POOL] Usage"));  // five workers: no report

  pool.run_async("Cvn_audioalert", [&] { gate.pass(); });
  // The sixth task may or may not have started when the line is written.
  const auto usage = log.starting_with("[THREAD_POOL] Usage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_TRUE(usage[0] ==
                  "[THREAD_POOL] Usage: 6/30 threads active, 5 busy (send_mail x3, uploadFTP x2)" ||
              usage[0] ==
                  "[THREAD_POOL] Usage: 6/30 threads active, 6 busy (send_mail x3, uploadFTP x2, "
                  "Cvn_audioalert x1)")
      << usage[0];
  EXPECT_TRUE(log.has("[THREAD_POOL] Active threads: HLV-Async_0, HLV-Async_1, HLV-Async_2, "
                      "HLV-Async_3, HLV-Async_4, HLV-Async_5"));
  ASSERT_TRUE(gate.wait_arrived(6));
  gate.release(6);
}

TEST(TaskPool, ARaisingTaskIsLoggedAndItsWorkerStaysAvailable) {
  // Declared before the pool, so that the pool's workers are joined before what they use goes.
  test::LogCapture log;
  TaskPool pool;
  auto failing = pool.run_async("Cvn_audioalert", [] { throw std::runtime_error("audio file missing"); });
  ASSERT_TRUE(failing.has_value());
  EXPECT_THROW(failing->get(), std::runtime_error);
  EXPECT_EQ(log.count("[THREAD_POOL] Cvn_audioalert failed: audio file missing"), 1);

  std::atomic<bool> ran{false};
  auto next = pool.run_async("send_mail", [&] { ran = true; });
  ASSERT_TRUE(next.has_value());
  next->get();
  EXPECT_TRUE(ran);
  EXPECT_EQ(pool.worker_count(), 1u);  // the same worker ran both
  EXPECT_EQ(log.count("[THREAD_POOL] send_mail completed successfully"), 1);
  EXPECT_TRUE(wait_until([&] { return pool.busy_tasks().empty(); }));
}

TEST(TaskPool, QueuedTasksRunFirstInFirstOut) {
  // Declared before the pool, so that the pool's workers are joined before what they use goes.
  Gate gate;
  TaskPool pool(1);
  std::vector<int> order;
  pool.run_async("first", [&] { gate.pass(); });
  ASSERT_TRUE(gate.wait_arrived(1));
  std::vector<TaskHandle> handles;
  for (int i = 0; i < 5; ++i) handles.push_back(*pool.run_async("next", [&order, i] { order.push_back(i); }));
  gate.release(1);
  for (auto& h : handles) h.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(TaskPool, ProcessWidePoolRunsTasks) {
  std::atomic<bool> ran{false};
  auto handle = run_async("send_mail", [&] { ran = true; });
  ASSERT_TRUE(handle.has_value());
  handle->get();
  EXPECT_TRUE(ran);
  EXPECT_EQ(async_executor().worker_names().front(), "HLV-Async_0");
}
