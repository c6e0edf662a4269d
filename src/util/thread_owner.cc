#include "util/thread_owner.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <system_error>

namespace torvane {
namespace {

std::atomic<std::size_t> missed{0};

// Ends a handle's life without its destructor, which ends the process for a joinable thread:
// the thread runs on, touching only what it shares, and the process's exit ends it.
void let_go(std::thread thread) {
  union Kept {
    std::thread held;
    ~Kept() {}
  } kept{std::move(thread)};
}

}  // namespace

ThreadOwner::ThreadOwner(std::string name, std::chrono::milliseconds stop_bound)
    : name_(std::move(name)), stop_bound_(stop_bound) {}

ThreadOwner::~ThreadOwner() {
  stop();
  std::unique_lock lock(ended_->mutex);
  join_ended(lock);
  for (auto& [id, thread] : late_) let_go(std::move(thread));
}

void ThreadOwner::join_ended(std::unique_lock<std::mutex>& held) {
  std::vector<std::thread> done;
  for (std::uint64_t id : ended_->ids) {
    if (auto found = threads_.find(id); found != threads_.end()) {
      done.push_back(std::move(found->second.thread));
      threads_.erase(found);
    } else if (auto late = late_.find(id); late != late_.end()) {
      done.push_back(std::move(late->second));
      late_.erase(late);
    }
  }
  ended_->ids.clear();
  // Each has only its return left; the lock is let go so that none waits on it meanwhile.
  held.unlock();
  for (std::thread& thread : done) {
    if (thread.get_id() == std::this_thread::get_id()) let_go(std::move(thread));  // cannot join itself
    else thread.join();
  }
  held.lock();
}

Result<void> ThreadOwner::start(std::move_only_function<void(std::stop_token)> body, StartHook on_start) {
  std::unique_lock lock(ended_->mutex);
  if (stopped_) return fail(name_ + " threads are stopped");
  join_ended(lock);
  const std::uint64_t id = ++next_id_;
  // The entry and the room for every thread's end report are made before the thread: a thread
  // started short of memory is never left without its owner's record, and one ending short of
  // memory cannot fail to report it.
  std::map<std::uint64_t, Running>::iterator entry;
  try {
    ended_->ids.reserve(threads_.size() + late_.size() + 1);
    entry = threads_.emplace(id, Running{}).first;
  } catch (const std::bad_alloc&) {
    return fail_os(ENOMEM);
  }
  try {
    // The thread reports its end under the lock held here, so its entry is in place first.
    std::stop_source& stop = entry->second.stop;
    entry->second.thread = std::thread([ended = ended_, id, name = name_, stop = stop.get_token(), body = std::move(body)]() mutable {
      try {
        body(stop);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "torvane: a %s thread failed: %s\n", name.c_str(), error.what());
      } catch (...) {
        std::fprintf(stderr, "torvane: a %s thread failed\n", name.c_str());
      }
      {
        std::lock_guard done(ended->mutex);
        ended->ids.push_back(id);
      }
      ended->changed.notify_all();
    });
    if (on_start) on_start(entry->second.thread.native_handle());
  } catch (const std::system_error& error) {
    threads_.erase(entry);
    return fail_os(error.code().value());
  } catch (const std::bad_alloc&) {
    threads_.erase(entry);
    return fail_os(ENOMEM);
  }
  return {};
}

std::size_t ThreadOwner::stop() {
  std::unique_lock lock(ended_->mutex);
  if (stopped_) return 0;
  stopped_ = true;
  // The bodies' stop callbacks run here, outside the lock: one may take a lock that a thread
  // holds while it starts another.
  std::vector<std::stop_source> stops;
  for (auto& [id, running] : threads_) stops.push_back(running.stop);
  lock.unlock();
  for (auto& stop : stops) stop.request_stop();
  lock.lock();
  const auto deadline = std::chrono::steady_clock::now() + stop_bound_;
  const auto self = std::this_thread::get_id();
  // A thread stopping its own owner cannot be waited for.
  auto all_ended = [&] {
    std::size_t waiting = 0;
    for (const auto& [id, running] : threads_) {
      if (running.thread.get_id() != self) ++waiting;
    }
    return ended_->ids.size() >= waiting;
  };
  while (!all_ended()) {
    if (ended_->changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
    join_ended(lock);
  }
  join_ended(lock);
  std::size_t left = 0;
  for (auto& [id, running] : threads_) {
    if (running.thread.get_id() != self) {
      std::fprintf(stderr, "torvane: a %s thread did not stop within %lld ms; left to the exit\n", name_.c_str(),
                   static_cast<long long>(stop_bound_.count()));
      ++left;
      missed.fetch_add(1, std::memory_order_relaxed);
    }
    late_.emplace(id, std::move(running.thread));
  }
  threads_.clear();
  return left;
}

std::size_t ThreadOwner::missed_bounds() { return missed.load(std::memory_order_relaxed); }

std::size_t ThreadOwner::running() const {
  std::lock_guard lock(ended_->mutex);
  std::size_t ended = 0;
  for (std::uint64_t id : ended_->ids) ended += threads_.contains(id) ? 1 : 0;
  return threads_.size() - ended;
}

}  // namespace torvane
