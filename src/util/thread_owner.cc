#include "util/thread_owner.h"

#include <cstdio>
#include <exception>
#include <system_error>

namespace torvane {
namespace {

// Threads that did not stop within their bound, kept joinable until the process ends. Never
// destroyed: destroying a joinable jthread waits for it, and a stuck call must not hold the exit.
struct LeftToExit {
  std::mutex mutex;
  std::vector<std::jthread> threads;
};

LeftToExit& left_to_exit() {
  union Storage {
    Storage() : held() {}
    ~Storage() {}
    LeftToExit held;
  };
  static Storage storage;
  return storage.held;
}

}  // namespace

ThreadOwner::ThreadOwner(std::string name, std::chrono::milliseconds stop_bound)
    : name_(std::move(name)), stop_bound_(stop_bound) {}

void ThreadOwner::join_ended(std::unique_lock<std::mutex>& held) {
  std::vector<std::jthread> done;
  for (std::uint64_t id : ended_->ids) {
    auto found = threads_.find(id);
    if (found == threads_.end()) continue;
    done.push_back(std::move(found->second));
    threads_.erase(found);
  }
  ended_->ids.clear();
  // Each has only its return left; the lock is let go so that none waits on it meanwhile.
  held.unlock();
  done.clear();
  held.lock();
}

Result<void> ThreadOwner::start(std::move_only_function<void(std::stop_token)> body) {
  std::unique_lock lock(ended_->mutex);
  if (stopped_) return fail(name_ + " threads are stopped");
  join_ended(lock);
  const std::uint64_t id = ++next_id_;
  try {
    // The thread reports its end under the lock held here, so its entry is in place first.
    threads_.emplace(id, std::jthread([ended = ended_, id, name = name_, body = std::move(body)](std::stop_token stop) mutable {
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
    }));
  } catch (const std::system_error& error) {
    return fail_os(error.code().value());
  }
  return {};
}

void ThreadOwner::stop() {
  std::unique_lock lock(ended_->mutex);
  if (stopped_) return;
  stopped_ = true;
  for (auto& [id, thread] : threads_) thread.request_stop();
  const auto deadline = std::chrono::steady_clock::now() + stop_bound_;
  const auto self = std::this_thread::get_id();
  // A thread stopping its own owner cannot be waited for.
  auto all_ended = [&] {
    std::size_t waiting = 0;
    for (const auto& [id, thread] : threads_) {
      if (thread.get_id() != self) ++waiting;
    }
    return ended_->ids.size() >= waiting;
  };
  while (!all_ended()) {
    if (ended_->changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
    join_ended(lock);
  }
  join_ended(lock);
  if (threads_.empty()) return;
  LeftToExit& left = left_to_exit();
  std::lock_guard keep(left.mutex);
  for (auto& [id, thread] : threads_) {
    if (thread.get_id() != self) {
      std::fprintf(stderr, "torvane: a %s thread did not stop within %lld ms; left to the exit\n", name_.c_str(),
                   static_cast<long long>(stop_bound_.count()));
    }
    // Kept, not joined: the exit ends it. What it touches as it ends is shared.
    left.threads.push_back(std::move(thread));
  }
  threads_.clear();
}

std::size_t ThreadOwner::running() const {
  std::lock_guard lock(ended_->mutex);
  return threads_.size() - ended_->ids.size();
}

}  // namespace torvane
