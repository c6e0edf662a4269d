// The run time that command tasks and blocking work run on: two elastic thread pools. Threads
// grow on demand and idle ones retire, because command work blocks (dialogs, 30 s runs,
// credential calls) and a fixed small pool would deadlock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "util/error.h"

namespace torvane {

// How a pool's threads are scheduled beside the rest of the process. Background threads run
// at a low priority for their whole life, since an unprivileged thread cannot raise its
// priority again: long work there yields the processor to a waking request thread at once,
// and still gets about a tenth of a processor that others keep busy, so it is slowed, never
// starved.
enum class ThreadPriority { Normal, Background };
inline constexpr int kBackgroundNice = 10;

class ElasticPool {
 public:
  ElasticPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout,
              ThreadPriority priority = ThreadPriority::Normal);
  ~ElasticPool();  // refuses new work, lets queued work finish, waits for every worker
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // False when the pool no longer takes work (it is shutting down or cannot start a thread
  // while none is available). An exception escaping a job is swallowed; wrap jobs that must answer.
  bool submit(std::function<void()> job);

  std::size_t thread_count() const;

 private:
  void work();
  // A worker leaving its loop hands its own thread to `retired_` (under the lock): a thread
  // cannot join itself, so the next submission or the destructor joins it.
  void retire(std::unique_lock<std::mutex>& held);
  void join_retired();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  const ThreadPriority priority_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  std::unordered_map<std::thread::id, std::thread> workers_;
  std::vector<std::thread> retired_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The text a failed task replies with, as the run time words it.
std::string task_failure_text(std::uint64_t task_id, std::exception_ptr failure);

class Runtime {
 public:
  Runtime();

  // Starts a command task; false when the pool refused it.
  bool spawn(std::function<void()> task) { return tasks_.submit(std::move(task)); }

  // The number a task's failure text names: distinct within this run time, the first is 1.
  std::uint64_t next_task_id() { return task_ids_.fetch_add(1); }

  // Runs `work(k)` for every k below `count`, each on a thread of its own, and joins them all.
  // A worker that throws fails the whole: the first such worker's failure, worded as a task's.
  Result<void> run_on_threads(std::size_t count, const std::function<void(std::size_t)>& work);

  // Submits to the blocking pool without waiting; false when refused.
  bool submit_blocking(std::function<void()> job) { return blocking_.submit(std::move(job)); }

 private:
  std::atomic<std::uint64_t> task_ids_{1};
  // Declared first among the pools, so it goes last: the tasks drain while they can still hand it work.
  ElasticPool blocking_;
  ElasticPool tasks_;
};

}  // namespace torvane
