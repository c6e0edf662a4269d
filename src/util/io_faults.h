// A seam through which a test makes one step of the data-file reader or writer fail: the Nth
// call of a step answers the chosen errno, as a full disk, a lost device or a descriptor limit
// would. Nothing is armed outside tests, and then each step costs one relaxed load.
#pragma once

#include <atomic>
#include <cstdint>

namespace torvane {

enum class IoStep { Open, Read, Write, Sync, Rename, Count };

namespace io_faults_detail {
inline std::atomic<bool> armed{false};
}  // namespace io_faults_detail

// From now on the `nth` call (counting from 1) of `step` fails with `error`; every other step
// and call goes through. Replaces what was armed before.
void arm_io_fault(IoStep step, std::uint64_t nth, int error);
// Nothing fails any longer.
void disarm_io_faults();
// How many calls of `step` were counted since the last arm_io_fault (a test learns from it how
// many steps a load or save takes).
std::uint64_t io_steps_counted(IoStep step);

// True (with errno set) when this call of `step` is to fail.
bool io_fault_now_slow(IoStep step);
inline bool io_fault_now(IoStep step) {
  if (!io_faults_detail::armed.load(std::memory_order_relaxed)) return false;
  return io_fault_now_slow(step);
}

}  // namespace torvane
