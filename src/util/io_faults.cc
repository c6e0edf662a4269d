#include "util/io_faults.h"

#include <array>
#include <cerrno>
#include <cstddef>

namespace torvane {
namespace {

constexpr std::size_t kSteps = static_cast<std::size_t>(IoStep::Count);
std::array<std::atomic<std::uint64_t>, kSteps> counted{};
std::atomic<std::size_t> failing_step{kSteps};
std::atomic<std::uint64_t> failing_call{0};
std::atomic<int> failing_error{0};

}  // namespace

void arm_io_fault(IoStep step, std::uint64_t nth, int error) {
  for (auto& count : counted) count.store(0);
  failing_step.store(static_cast<std::size_t>(step));
  failing_call.store(nth);
  failing_error.store(error);
  io_faults_detail::armed.store(true);
}

void disarm_io_faults() {
  io_faults_detail::armed.store(false);
  failing_step.store(kSteps);
}

std::uint64_t io_steps_counted(IoStep step) { return counted[static_cast<std::size_t>(step)].load(); }

bool io_fault_now_slow(IoStep step) {
  const auto index = static_cast<std::size_t>(step);
  const std::uint64_t call = counted[index].fetch_add(1) + 1;
  if (failing_step.load() != index || failing_call.load() != call) return false;
  errno = failing_error.load();
  return true;
}

}  // namespace torvane
