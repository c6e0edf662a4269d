/*
 * Counts tasks in and out under one mutex held in a shared block; wait_all sleeps on its condition
 * variable until the count is zero or the bound passes.
 */
#include "cmd/exec/task_group.h"

#include <cstdio>

namespace torvane {

void TaskGroup::Member::leave() noexcept {
  // Default-made and moved-from members hold no count, so destroying them lowers nothing.
  if (!count_) return;
  {
    std::lock_guard lock(count_->mutex);
    --count_->members;
  }
  count_->left.notify_all();
  count_.reset();
}

TaskGroup::Member TaskGroup::enter() {
  std::lock_guard lock(count_->mutex);
  ++count_->members;
  return Member(count_);
}

std::size_t TaskGroup::members() const {
  std::lock_guard lock(count_->mutex);
  return count_->members;
}

std::size_t TaskGroup::wait_all() const {
  std::unique_lock lock(count_->mutex);
  count_->left.wait_for(lock, bound_, [&] { return count_->members == 0; });
  const std::size_t left = count_->members;
  if (left > 0) std::fprintf(stderr, "torvane: %zu %s task(s) did not end within the bound\n", left, name_.c_str());
  return left;
}

}  // namespace torvane
