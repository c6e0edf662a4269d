/*
 * Counts the calls of each I/O step, makes a chosen one fail with a chosen errno, and records
 * marks with the device and inode they concern. Both uses share the armed flag in the header,
 * which sends the inline checks into the slow functions here. The fault settings are atomics,
 * while the mark list, its switch and its callback sit under marks_lock. take_io_marks ends the
 * recording but leaves the flag set; disarm_io_faults ends both.
 */
#include "util/io_faults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

#include "util/holding_folder.h"

namespace torvane {
namespace {

constexpr std::size_t kSteps = static_cast<std::size_t>(IoStep::Count);
std::array<std::atomic<std::uint64_t>, kSteps> counted{};
// kSteps is no step's index, so it means that no step is to fail.
std::atomic<std::size_t> failing_step{kSteps};
std::atomic<std::uint64_t> failing_call{0};
std::atomic<int> failing_error{0};

std::mutex marks_lock;
bool marks_on = false;  // guarded by marks_lock
std::vector<IoMarkSeen> marks;  // guarded by marks_lock
std::function<void(const IoMarkSeen&)> each_mark;  // guarded by marks_lock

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
  const std::lock_guard hold(marks_lock);
  marks_on = false;
  marks.clear();
  each_mark = {};
}

std::uint64_t io_steps_counted(IoStep step) { return counted[static_cast<std::size_t>(step)].load(); }

bool io_fault_now_slow(IoStep step) {
  const auto index = static_cast<std::size_t>(step);
  // fetch_add returns the old count, so the first call is number 1. Only an exact match fails:
  // call nth + 1 goes through again.
  const std::uint64_t call = counted[index].fetch_add(1) + 1;
  if (failing_step.load() != index || failing_call.load() != call) return false;
  errno = failing_error.load();
  return true;
}

void record_io_marks(std::function<void(const IoMarkSeen&)> each) {
  {
    const std::lock_guard hold(marks_lock);
    marks_on = true;
    marks.clear();
    each_mark = std::move(each);
  }
  io_faults_detail::armed.store(true);
}

std::vector<IoMarkSeen> take_io_marks() {
  const std::lock_guard hold(marks_lock);
  marks_on = false;
  each_mark = {};
  return std::exchange(marks, {});
}

void note_io_mark_slow(IoMark mark, int fd, const char* name) {
  // The stat and the callback may change errno, so the value from entry is put back after each.
  const int saved = errno;
  struct stat info{};
  bool seen = false;
  if (name == nullptr) {
    seen = ::fstatat(fd, "", &info, AT_EMPTY_PATH) == 0;
  } else {
    seen = ::fstatat(fd, holding_folder(name).c_str(), &info, 0) == 0;
  }
  errno = saved;
  if (!seen) return;
  const IoMarkSeen seen_mark{mark, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  std::function<void(const IoMarkSeen&)> each;
  {
    const std::lock_guard hold(marks_lock);
    if (!marks_on) return;
    marks.push_back(seen_mark);
    // Copied under the lock, so take_io_marks can clear each_mark while this call still runs its
    // own copy.
    each = each_mark;
  }
  // Outside the lock: a look at the disk there must not hold up other writers.
  if (each) each(seen_mark);
  errno = saved;
}

}  // namespace torvane
