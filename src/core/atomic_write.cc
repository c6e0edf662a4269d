#include "core/atomic_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "util/entry_at.h"
#include "util/fd_write.h"
#include "util/folder_walk.h"
#include "util/io_faults.h"
#include "util/temp_file.h"
#include "util/unique_fd.h"

namespace torvane {
namespace fs = std::filesystem;
namespace {

// `access` is how the temp file is opened (O_WRONLY, or O_RDWR for a writer that reads back).
// The temp file is owner-only whatever the target's mode: another user never reads a byte of a
// save that the target keeps from them, and the target's own bits are set once the bytes are in.
Result<void> write_temp_then_rename(int folder_fd, const std::string& name, WriteMode mode, int access,
                                    const AtomicWriter& write) {
  std::optional<struct stat> kept;
  if (mode == WriteMode::KeepAttributes) {
    // A killed save of this file left its temp here, as large as the file: it goes before this
    // one needs the room.
    (void)remove_dead_writers_temps_beside(folder_fd, name);
    struct stat info{};
    if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) kept = info;
  }

  // Only a file this write made is removed on failure: a taken name is someone else's.
  TempFile temp = TV_TRY(TempFile::make(folder_fd, name, access));
  auto failed = [&](Error error) -> Result<void> {
    temp.discard();
    return std::unexpected(std::move(error));
  };
  const int fd = temp.fd();
  if (auto written = write(fd); !written) return failed(written.error());
  note_io_mark(IoMark::FileWritten, fd);
  if (kept) {
    // Owner first: a chown by root clears set-id bits, which the chmod then restores.
    if (::fchown(fd, kept->st_uid, kept->st_gid) != 0) { /* not permitted: keep ours */ }
    if (::fchmod(fd, kept->st_mode & 07777) != 0 && !attribute_not_kept_here(errno)) return failed(Error::os(errno));
  } else if (mode == WriteMode::KeepAttributes) {
    // A new user file gets the bits open(2) would have given it.
    if (::fchmod(fd, new_file_mode(0666)) != 0 && !attribute_not_kept_here(errno)) return failed(Error::os(errno));
  }
  if (io_fault_now(IoStep::Sync) || ::fsync(fd) != 0) return failed(Error::os(errno));
  note_io_mark(IoMark::FileSynced, fd);
  if (temp.anonymous()) {
    // Named only now, for the rename, and still locked: a crash before this left nothing.
    if (auto named = temp.take_name(); !named) return failed(named.error());
  } else if (auto closed = temp.close(); !closed) {
    // A named temp is closed before the rename, which SMB refuses for an open file and FUSE
    // answers by hiding the replaced target meanwhile (these have no anonymous files). The lock
    // goes with it: the rename follows at once, and the only clean-up that could come between
    // is that of a same-id writer in another id namespace, whose removal this rename then
    // answers as an error, with the target untouched. The close reports what the file system
    // deferred (a quota, a network disk).
    return failed(closed.error());
  }
  if (io_fault_now(IoStep::Rename) || ::renameat(folder_fd, temp.name().c_str(), folder_fd, name.c_str()) != 0) {
    return failed(Error::os(errno));
  }
  temp.renamed();
  note_io_mark(IoMark::FolderChanged, folder_fd);
  // An anonymous file stays open (and locked) until here: its bytes were synced before it had
  // a name, so its close defers nothing.
  // The rename is durable only once the folder is: a failed sync may bring the old file back
  // after a power cut, so the save is not said to be done.
  return sync_folder_at(folder_fd);
}

}  // namespace

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, WriteMode mode) {
  const fs::path folder = target.parent_path();
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") return fail_os(EISDIR);
  const UniqueFd folder_fd(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd) return fail_os(errno);
  return write_file_atomic_at(folder_fd.get(), name, bytes, mode);
}

Result<void> write_file_atomic_at(int folder_fd, const std::string& name, std::string_view bytes, WriteMode mode) {
  return write_temp_then_rename(folder_fd, name, mode, O_WRONLY, [&](int fd) { return write_whole(fd, bytes); });
}

Result<void> write_file_atomic_with_at(int folder_fd, const std::string& name, WriteMode mode, const AtomicWriter& write) {
  return write_temp_then_rename(folder_fd, name, mode, O_RDWR, write);
}

namespace {

// One folder of the sweep by its listing's names and kinds: only a name of the temps' form is
// looked at, and only a folder (DT_UNKNOWN asks) is gone into.
std::size_t remove_stale_in(int folder_fd, int depth) {
  std::vector<std::string> temps;
  std::vector<std::string> folders;
  (void)for_each_listed(folder_fd, [&](const ListedEntry& entry) {
    if (entry.type != DT_DIR && entry.type != DT_UNKNOWN && entry.type != DT_REG) return true;
    if (entry.type != DT_DIR && temp_file_writer(entry.name)) {
      temps.emplace_back(entry.name);
    } else if (depth > 0 && listed_is_folder(folder_fd, entry)) {
      folders.emplace_back(entry.name);
    }
    return true;
  });
  std::size_t removed = 0;
  for (const auto& name : temps) removed += remove_dead_writers_temp(folder_fd, name, OwnId::Judged) ? 1 : 0;
  for (const auto& name : folders) {
    const UniqueFd below(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (below) removed += remove_stale_in(below.get(), depth - 1);
  }
  return removed;
}

}  // namespace

std::size_t remove_stale_temp_files(const fs::path& folder) {
  const UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd) return 0;
  return remove_stale_in(folder_fd.get(), 2);
}

std::size_t remove_stale_temp_files_at(int folder_fd) {
  const UniqueFd readable(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable) return 0;
  return remove_stale_in(readable.get(), 2);
}

}  // namespace torvane
