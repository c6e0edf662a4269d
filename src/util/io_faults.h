// A seam through which a test makes one step of the data-file reader or writer fail: the Nth
// call of a step answers the chosen errno, as a full disk, a lost device or a descriptor limit
// would. Through the same seam a test sees the durable steps: which folder's entries changed
// and which folders and files were synced, in order. Nothing is armed outside tests, and then
// each step costs one relaxed load.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace torvane {

enum class IoStep { Open, Read, Write, Sync, Rename, FolderSync, List, Count };

namespace io_faults_detail {
inline std::atomic<bool> armed{false};
}  // namespace io_faults_detail

// From now on the `nth` call (counting from 1) of `step` fails with `error`; every other step
// and call goes through. Replaces what was armed before.
void arm_io_fault(IoStep step, std::uint64_t nth, int error);
// Nothing fails any longer, and nothing is recorded.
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

// What the durable steps did, by the identity of the folder or file concerned.
enum class IoMark {
  FolderChanged,  // an entry of the folder was made, renamed or removed
  FolderSynced,   // the folder was fsynced
  FileWritten,    // bytes were written into the file
  FileSynced,     // the file was fsynced
};
struct IoMarkSeen {
  IoMark mark;
  std::uint64_t device;
  std::uint64_t inode;
};

// From now on every mark is recorded (process-wide) until take_io_marks; `each`, when given, is
// called with each mark as it is made, where a crash could stop the step (a test looks at the
// disk there).
void record_io_marks(std::function<void(const IoMarkSeen&)> each = {});
// What was recorded since record_io_marks; recording stops.
std::vector<IoMarkSeen> take_io_marks();

// Records `mark` for what `fd` is (the folder `fd` itself when `name` is null, else the folder
// holding `name` relative to `fd`).
void note_io_mark_slow(IoMark mark, int fd, const char* name);
inline void note_io_mark(IoMark mark, int fd, const char* name = nullptr) {
  if (!io_faults_detail::armed.load(std::memory_order_relaxed)) return;
  note_io_mark_slow(mark, fd, name);
}

}  // namespace torvane
