#include "core/runtime.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace torvane {

namespace {

// Lowers the calling thread alone: on Linux the nice value belongs to the thread named by its
// id. A thread already as low stays where it is (root could otherwise raise it); a refusal
// leaves it as it was, and the work runs all the same.
void lower_this_thread() {
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0 || now >= kBackgroundNice) return;
  (void)::setpriority(PRIO_PROCESS, tid, kBackgroundNice);
}

}  // namespace

ElasticPool::ElasticPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout, ThreadPriority priority,
                         std::string name, std::chrono::milliseconds stop_bound)
    : max_threads_(max_threads), idle_timeout_(idle_timeout), priority_(priority), workers_(std::move(name), stop_bound) {}

std::size_t ElasticPool::stop() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->wake.notify_all();
  return workers_.stop();
}

std::size_t ElasticPool::thread_count() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->threads;
}

bool ElasticPool::submit(std::function<void()> job) {
  Queue& queue = *queue_;
  std::lock_guard lock(queue.mutex);
  if (queue.stopping) return false;
  queue.jobs.push_back(std::move(job));
  // Waiting threads leave `idle` only when they wake, so fewer idle threads than queued jobs
  // means some job would have to wait: start a thread for it.
  if (queue.idle >= queue.jobs.size() || queue.threads >= max_threads_) {
    queue.wake.notify_one();
    return true;
  }
  // Counted before it starts, so that it is never found uncounted when it leaves.
  ++queue.threads;
  auto started = workers_.start([queue = queue_, timeout = idle_timeout_, priority = priority_](std::stop_token) {
    work(*queue, timeout, priority);
  });
  if (!started) {
    if (--queue.threads == 0) {
      queue.jobs.pop_back();
      return false;
    }
    queue.wake.notify_one();  // the running threads will get to it
  }
  return true;
}

void ElasticPool::work(Queue& queue, std::chrono::milliseconds idle_timeout, ThreadPriority priority) {
  if (priority == ThreadPriority::Background) lower_this_thread();
  std::unique_lock lock(queue.mutex);
  while (true) {
    while (queue.jobs.empty() && !queue.stopping) {
      ++queue.idle;
      auto status = queue.wake.wait_for(lock, idle_timeout);
      --queue.idle;
      if (status == std::cv_status::timeout && queue.jobs.empty()) break;
    }
    if (queue.jobs.empty()) break;  // idle too long, or stopping with nothing left
    auto job = std::move(queue.jobs.front());
    queue.jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job that must answer wraps itself; nothing here may take the worker down.
    }
    job = nullptr;  // release captured state outside the lock
    lock.lock();
  }
  --queue.threads;
}

Result<void> Runtime::run_on_threads(std::size_t count, const std::function<void(std::size_t)>& work) {
  std::vector<std::exception_ptr> failures(count);
  auto run = [&](std::size_t k) {
    try {
      work(k);
    } catch (...) {
      failures[k] = std::current_exception();
    }
  };
  // The shares past the first go to the blocking pool, whose idle threads take them at once;
  // one it refuses runs here. The caller runs the first and waits for the rest, which the pool
  // runs even while it stops.
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t left = 0;
  } pending;
  for (std::size_t k = 1; k < count; ++k) {
    {
      std::lock_guard lock(pending.mutex);
      ++pending.left;
    }
    const bool taken = blocking_.submit([&, k] {
      run(k);
      std::lock_guard lock(pending.mutex);
      if (--pending.left == 0) pending.done.notify_one();
    });
    if (!taken) {
      {
        std::lock_guard lock(pending.mutex);
        --pending.left;
      }
      run(k);
    }
  }
  if (count > 0) run(0);
  {
    std::unique_lock lock(pending.mutex);
    pending.done.wait(lock, [&] { return pending.left == 0; });
  }
  for (const auto& failure : failures) {
    if (failure) return fail(task_failure_text(next_task_id(), failure));
  }
  return {};
}

std::string task_failure_text(std::uint64_t task_id, std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return fmt::format("task {} panicked with message \"{}\"", task_id, error.what());
  } catch (...) {
  }
  return fmt::format("task {} panicked", task_id);
}

Runtime::Runtime()
    : blocking_(512, std::chrono::seconds(10), ThreadPriority::Normal, "blocking pool"),
      tasks_(256, std::chrono::seconds(10), ThreadPriority::Normal, "command task") {}

}  // namespace torvane
