// Counts the threads that stops left past their owners' bounds while it lives: a stop that
// honours its threads' tokens leaves none, however slow the machine, so a test of a prompt stop
// checks this count rather than a clock.
#pragma once

#include <cstddef>

#include "util/thread_owner.h"

namespace torvane::testing {

class MissedBounds {
 public:
  std::size_t since() const { return ThreadOwner::missed_bounds() - before_; }

 private:
  std::size_t before_ = ThreadOwner::missed_bounds();
};

}  // namespace torvane::testing
