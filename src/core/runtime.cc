#include "core/runtime.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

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

ElasticPool::ElasticPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout, ThreadPriority priority)
    : max_threads_(max_threads), idle_timeout_(idle_timeout), priority_(priority) {}

ElasticPool::~ElasticPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [this] { return threads_ == 0; });
  std::vector<std::thread> retired = std::move(retired_);
  lock.unlock();
  for (std::thread& thread : retired) thread.join();
}

void ElasticPool::join_retired() {
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(mutex_);
    retired.swap(retired_);
  }
  // A retired worker has left its loop and only returns: each join is short.
  for (std::thread& thread : retired) thread.join();
}

void ElasticPool::retire(std::unique_lock<std::mutex>&) {
  auto self = workers_.find(std::this_thread::get_id());
  retired_.push_back(std::move(self->second));
  workers_.erase(self);
  if (--threads_ == 0) all_done_.notify_all();
}

std::size_t ElasticPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

bool ElasticPool::submit(std::function<void()> job) {
  join_retired();
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  // Waiting threads leave `idle_` only when they wake, so fewer idle threads than queued jobs
  // means some job would have to wait: start a thread for it.
  if (idle_ >= queue_.size() || threads_ >= max_threads_) {
    wake_.notify_one();
    return true;
  }
  try {
    std::thread worker(&ElasticPool::work, this);
    const auto id = worker.get_id();
    workers_.emplace(id, std::move(worker));  // before the worker can take the lock
    ++threads_;
  } catch (const std::system_error&) {
    if (threads_ == 0) {
      queue_.pop_back();
      return false;
    }
    wake_.notify_one();  // the running threads will get to it
  }
  return true;
}

void ElasticPool::work() {
  if (priority_ == ThreadPriority::Background) lower_this_thread();
  std::unique_lock lock(mutex_);
  while (true) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      auto status = wake_.wait_for(lock, idle_timeout_);
      --idle_;
      if (status == std::cv_status::timeout && queue_.empty()) return retire(lock);
    }
    if (queue_.empty()) return retire(lock);  // stopping, nothing left
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job that must answer wraps itself; nothing here may take the worker down.
    }
    job = nullptr;  // release captured state outside the lock
    lock.lock();
  }
}

Result<void> Runtime::run_on_threads(std::size_t count, const std::function<void(std::size_t)>& work) {
  std::vector<std::exception_ptr> failures(count);
  {
    std::vector<std::jthread> threads;
    threads.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
      threads.emplace_back([&, k] {
        try {
          work(k);
        } catch (...) {
          failures[k] = std::current_exception();
        }
      });
    }
  }  // joined here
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
    : blocking_(512, std::chrono::seconds(10)), tasks_(256, std::chrono::seconds(10)) {}

}  // namespace torvane
