// The run time that command tasks and blocking work run on: two elastic thread pools. Threads
// grow on demand and idle ones retire, because command work blocks (dialogs, 30 s runs,
// credential calls) and a fixed small pool would deadlock. Each pool's end waits for its work
// within a bound, as every owner of threads does.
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
#include <vector>

#include "util/error.h"
#include "util/thread_owner.h"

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
  // `name` names the pool's threads where one that does not stop in time is reported.
  ElasticPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout,
              ThreadPriority priority = ThreadPriority::Normal, std::string name = "pool",
              std::chrono::milliseconds stop_bound = kThreadStopBound);
  // Stops the pool at its end.
  ~ElasticPool() { stop(); }
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // False when the pool no longer takes work (it is shutting down or cannot start a thread
  // while none is available). An exception escaping a job is swallowed; wrap jobs that must answer.
  bool submit(std::function<void()> job);

  std::size_t thread_count() const;

  // Refuses new work, lets queued work finish and joins every worker that is done within the
  // bound; one still at work then is named on standard error and left to the process's exit.
  // Answers how many were left. Called again, it does nothing.
  std::size_t stop();

 private:
  // What the workers share with the pool; shared, so that a worker left running past the
  // bound outlives the pool safely.
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
  };
  static void work(Queue& queue, std::chrono::milliseconds idle_timeout, ThreadPriority priority);

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  const ThreadPriority priority_;
  const std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  // A worker that has retired is joined on the next start or at the stop.
  ThreadOwner workers_;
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

  // Runs `work(k)` for every k below `count`, the first on the calling thread and each other on
  // a blocking-pool thread of its own, and waits for them all.
  // A worker that throws fails the whole: the first such worker's failure, worded as a task's.
  Result<void> run_on_threads(std::size_t count, const std::function<void(std::size_t)>& work);

  // Submits to the blocking pool without waiting; false when refused.
  bool submit_blocking(std::function<void()> job) { return blocking_.submit(std::move(job)); }

  // Stops the tasks, then the blocking pool, each within its bound; answers how many threads
  // were left running. The run time's end does it too.
  std::size_t stop() {
    const std::size_t tasks_left = tasks_.stop();
    return tasks_left + blocking_.stop();
  }

 private:
  std::atomic<std::uint64_t> task_ids_{1};
  // Declared first among the pools, so it goes last: the tasks drain while they can still hand it work.
  ElasticPool blocking_;
  ElasticPool tasks_;
};

}  // namespace torvane
