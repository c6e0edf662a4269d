// The program's temporary files beside the file they become: hidden, named
// ".{name}.tmp-{pid}-{counter}", owner-only and locked (flock) by their writer from the start.
// Where the file system has O_TMPFILE the file is anonymous while its bytes are written, so a
// crash leaves nothing behind; it gets its temp name only for the moment of a rename. What a
// writer that no longer runs left under such a name is removed by the next touch of its folder.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/unique_fd.h"

namespace torvane {

// Process-wide; each temp name takes a distinct value, so concurrent writers never share one.
inline std::atomic<std::uint64_t> TEMP_FILE_COUNTER{0};

// The most bytes of one name in a folder (Linux file systems).
inline constexpr std::size_t kMaxNameBytes = 255;

// How many temp names one write tries. A name can be taken by what an earlier run with the same
// process id left (ids repeat in containers and sandboxes), or by a same-id writer in another
// process id namespace sharing the folder: such a name is left alone and the next counter
// value taken.
inline constexpr int kTempNameAttempts = 16;

// ".{name}.tmp-{pid}-{counter}" in the target's folder; when that would pass kMaxNameBytes the
// name is cut (at a character boundary) so that it fits, which keeps the name hidden and the
// ".tmp-{pid}-{counter}" ending the clean-up knows.
std::filesystem::path temp_file_path(const std::filesystem::path& target, pid_t pid, std::uint64_t counter);

// The writer's process id when `name` has the temp names' form.
std::optional<pid_t> temp_file_writer(std::string_view name);

// A file system without owners or permission bits (FAT, exFAT, many FUSE ones) refuses to set
// them; what it cannot keep is not a failed save.
bool attribute_not_kept_here(int error);

// The bits open(2) gives a new file asked for with `requested`: the process's umask taken off.
mode_t new_file_mode(mode_t requested);

// A temp file being written for the target `target` of the folder `folder_fd` (an O_PATH
// descriptor will do). Closing it while anonymous drops its bytes; a named one that is neither
// renamed nor linked away is removed by `discard`.
class TempFile {
 public:
  // Opened with `access` (O_WRONLY or O_RDWR), owner-only, anonymous where the file system
  // allows it, and locked from the moment it has a temp name; the error of the last name tried
  // where every name is taken.
  static Result<TempFile> make(int folder_fd, const std::string& target, int access);

  int fd() const { return fd_.get(); }
  bool anonymous() const { return name_.empty(); }
  // The temp name ("" while anonymous).
  const std::string& name() const { return name_; }

  // Gives an anonymous file a temp name beside its target, a taken name skipped, so that it can
  // be renamed over the target; the file stays open and locked. A named file keeps its name.
  Result<void> take_name();
  // Links an anonymous file in as `name` of its folder, never replacing: EEXIST when taken.
  Result<void> link_as(const char* name);
  // Closes the file; the system's error for what the file system deferred (a quota, a network
  // disk). Its name, if it still has one, stays.
  Result<void> close();
  // Closes the file and removes its temp name, if it still has one: after a failure.
  void discard();
  // The name was renamed away: nothing is left to remove.
  void renamed() { name_.clear(); }

 private:
  TempFile(int folder_fd, std::string target, UniqueFd fd, std::string name)
      : folder_fd_(folder_fd), target_(std::move(target)), fd_(std::move(fd)), name_(std::move(name)) {}

  int folder_fd_;  // borrowed
  std::string target_;
  UniqueFd fd_;
  std::string name_;
};

// Whether the clean-up may take `name` of `folder_fd`, found by its name alone: a temp name of
// another process that no longer runs (or, `own` set, of this process id, a run before this one
// when no writer holds it) whose lock no writer holds. A writer in another id namespace may
// look dead by its id: its lock tells.
enum class OwnId { Skipped, Judged };
bool remove_dead_writers_temp(int folder_fd, std::string_view name, OwnId own);

// Removes the temps that writers which no longer run left beside `target` in `folder_fd` (an
// O_PATH descriptor will do): a killed save of a user's file leaves one as large as the file.
// Answers how many went.
std::size_t remove_dead_writers_temps_beside(int folder_fd, std::string_view target);

// Removes the temp files that writers which no longer run left in the folder `folder_fd` (an
// O_PATH descriptor will do) and the folders below it (two levels): a killed save leaves one as large as the file. A writer holds a lock
// on its temp file while it writes it, so a file is left alone while it is locked; one whose
// process id names a running process other than this one is left alone as well, since an
// older writer may hold no lock. Only names are read: a file is looked at only when its name
// is a temp's. Answers how many went.
std::size_t remove_stale_temp_files_at(int folder_fd);

}  // namespace torvane
