// A count of the tasks that use a state, kept by scope: a task enters the group and leaves it
// when its member is destroyed, on every way out (a return, a throw), so the count cannot be
// left raised by hand. The state's end waits for the last member within a bound and names what
// is left, as `ThreadOwner` does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "util/thread_owner.h"

namespace torvane {

class TaskGroup {
  struct Count {
    std::mutex mutex;
    std::condition_variable left;
    std::size_t members = 0;
  };

 public:
  // One task's place in the group; movable, it leaves when destroyed.
  class Member {
   public:
    Member() = default;
    Member(Member&& other) noexcept = default;
    Member& operator=(Member&& other) noexcept {
      if (this != &other) {
        leave();
        count_ = std::move(other.count_);
      }
      return *this;
    }
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
    ~Member() { leave(); }

   private:
    friend class TaskGroup;
    explicit Member(std::shared_ptr<Count> count) : count_(std::move(count)) {}
    void leave() noexcept;
    // Shared, so that a member outliving a wait that gave up touches nothing freed.
    std::shared_ptr<Count> count_;
  };

  explicit TaskGroup(std::string name, std::chrono::milliseconds bound = kThreadStopBound)
      : name_(std::move(name)), bound_(bound) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  Member enter();
  std::size_t members() const;
  // Waits until no member is left or the bound has passed; the members still there are named
  // on standard error, and their number answered.
  std::size_t wait_all() const;

 private:
  std::string name_;
  std::chrono::milliseconds bound_;
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace torvane
