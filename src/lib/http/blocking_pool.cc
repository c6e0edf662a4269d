/*
 * Puts a refusal flag in front of a thread pool. submit and shut_down share a mutex, so no job is
 * handed over once shut_down has returned.
 */
#include "lib/http/blocking_pool.h"

namespace torvane::http {

BlockingPool::BlockingPool(std::size_t max_threads, ThreadPriority priority)
    : pool_(std::make_unique<ElasticPool>(max_threads, std::chrono::seconds(10), priority, "HTTP server pool")) {}

BlockingPool::~BlockingPool() {
  shut_down();
  pool_.reset();
}

bool BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return false;
  return pool_->submit(std::move(job));
}

void BlockingPool::shut_down() {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
}

}  // namespace torvane::http
