#include "core/data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "util/entry_at.h"
#include "core/private_folder.h"
#include "util/folder_walk.h"
#include "util/io_faults.h"
#include "util/unique_fd.h"
#include "util/secret_wipe.h"
#include "util/unicode.h"
#include "util/wall_clock.h"

namespace torvane {
namespace {

// The stamp of what `name` in `dir` names now (following a link, as the reader does); none
// without one.
std::optional<FileStamp> stamp_now(int dir, const std::string& name) {
  struct stat status {};
  if (::fstatat(dir, name.c_str(), &status, 0) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return file_stamp(status);
}

// The whole regular file `name` in `dir`, or the errno; `status` is what the open file is.
Result<std::string> read_regular_file(int dir, const std::string& name, struct stat& status) {
  // Non-blocking, so a FIFO in place of a data file cannot hold start-up; only regular files
  // are read, so a link to a device cannot feed bytes without end.
  if (io_fault_now(IoStep::Open)) return fail_os(errno);
  const UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail_os(errno);
  int error = 0;
  if (::fstat(fd.get(), &status) != 0) {
    error = errno;
  } else if (S_ISDIR(status.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(status.st_mode)) {
    error = EINVAL;
  } else if (static_cast<std::uint64_t>(status.st_size) > kMaxDataFileBytes) {
    error = EFBIG;
  }
  std::string bytes;
  if (error == 0) bytes.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[65536];
  while (error == 0) {
    ssize_t got = io_fault_now(IoStep::Read) ? -1 : ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (got == 0) break;
    if (bytes.size() + static_cast<std::size_t>(got) > kMaxDataFileBytes) {
      error = EFBIG;  // it grew while being read
      break;
    }
    // A data file may hold a secret: a file that grew while read moves to a larger buffer
    // only through one that wipes the old.
    if (bytes.size() + static_cast<std::size_t>(got) > bytes.capacity()) {
      reserve_secret(bytes, std::max(bytes.capacity() * 2, bytes.size() + static_cast<std::size_t>(got)));
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  wipe_secret(buffer, sizeof buffer);
  if (error != 0) {
    wipe_secret(bytes);
    return fail_os(error);
  }
  return bytes;
}

// The folder holding `path`, opened for the forms that take a path, and the name within it.
struct PathAt {
  UniqueFd folder;
  std::string name;
};
Result<PathAt> open_parent(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  PathAt at{UniqueFd(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
            path.filename().native()};
  if (!at.folder) return fail_os(errno);
  return at;
}

}  // namespace

Result<std::string> read_file_bytes_at(int dir, const std::string& name) {
  struct stat status {};
  return read_regular_file(dir, name, status);
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  const PathAt at = TV_TRY(open_parent(path));
  return read_file_bytes_at(at.folder.get(), at.name);
}

Result<std::vector<std::string>> list_data_folder_at(int dir) {
  std::vector<std::string> names;
  if (io_fault_now(IoStep::List)) return fail_os(errno);
  const UniqueFd folder(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail_os(errno);
  TV_TRY(for_each_listed(folder.get(), [&names](const ListedEntry& entry) {
    names.emplace_back(entry.name);
    return true;
  }));
  return names;
}

DataFileRead data_file_not_read(Error error) {
  DataFileRead read;
  const int code = error.os_code;
  read.error = std::move(error);
  if (code == ENOENT || code == ENOTDIR) {
    // ENOTDIR: a file where a folder of the path belongs, so no such file either.
    read.found = DataFileFound::Missing;
  } else if (code == EINVAL || code == ENXIO || code == ENODEV || code == EFBIG) {
    // Something other than a file we wrote: a FIFO, a device, a socket, or far too large.
    read.found = DataFileFound::Damaged;
  } else {
    read.found = DataFileFound::Unreadable;
  }
  return read;
}

DataFileRead read_data_file_at(int dir, const std::string& name) {
  DataFileRead read;
  struct stat status {};
  auto bytes = read_regular_file(dir, name, status);
  if (!bytes) return data_file_not_read(bytes.error());
  // As OpenSSH's StrictModes: a file in the data folder that another user owns or that every
  // user may write may have been put there by someone else; what it says is not believed.
  if (status.st_uid != ::geteuid()) {
    wipe_secret(*bytes);
    read.found = DataFileFound::Damaged;
    read.error = Error::text(fmt::format("{} is owned by another user (uid {})", name, status.st_uid));
    return read;
  }
  if ((status.st_mode & S_IWOTH) != 0) {
    wipe_secret(*bytes);
    read.found = DataFileFound::Damaged;
    read.error = Error::text(fmt::format("{} is writable by every user", name));
    return read;
  }
  read.found = DataFileFound::Bytes;
  read.bytes = std::move(*bytes);
  read.stamp = file_stamp(status);
  read.settled = stamp_settled(read.stamp);
  return read;
}

Result<std::optional<std::string>> DataFileRead::take_for_load() && {
  switch (found) {
    case DataFileFound::Bytes:
      return std::optional<std::string>(std::move(bytes));
    case DataFileFound::Unreadable:
      // A folder in the file's place holds nothing to lose: the store starts from its
      // defaults, and its save fails on the folder.
      if (error.os_code == EISDIR) break;
      return std::unexpected(error);
    case DataFileFound::Missing:
    case DataFileFound::Damaged:
      break;
  }
  return std::optional<std::string>{};
}

Result<void> ensure_private_data_folder(const std::filesystem::path& dir,
                                        const std::function<void(const std::string&)>& report) {
  // A missing folder is made here, so that its file system is judged before anything is
  // written: one where modes do not stick would take every save and refuse every read.
  if (::access(dir.c_str(), F_OK) != 0 && errno == ENOENT && !make_folder_chain(dir.c_str(), 0700)) return {};
  auto judged = judge_folder(dir);
  if (!judged) {
    if (judged.error().os_code == ENOENT) return {};
    return fail(fmt::format("the data folder {} cannot be opened: {}", dir.string(), judged.error().message));
  }
  switch (judged->standing) {
    case FolderStanding::Private:
      return {};
    case FolderStanding::OtherUsers:
      return fail(fmt::format(
          "the data folder {} belongs to another user (uid {}); Torvane keeps its data only in a folder of its own",
          dir.string(), judged->owner));
    case FolderStanding::ReadableByOthers:
    case FolderStanding::WritableByOthers:
      break;
  }
  if (::fchmod(judged->folder.get(), 0700) != 0) {
    return fail(fmt::format("the data folder {} is open to other users (mode {:04o}) and cannot be made private: {}",
                            dir.string(), judged->bits, os_error_text(errno)));
  }
  // FAT, exFAT and NTFS show the mount's one mode whatever chmod was told: what the folder
  // shows now is what other users may do.
  struct stat status {};
  if (::fstat(judged->folder.get(), &status) != 0) {
    return fail(fmt::format("the data folder {} cannot be opened: {}", dir.string(), os_error_text(errno)));
  }
  const mode_t now = status.st_mode & 07777;
  if ((now & 022) != 0) {
    return fail(fmt::format(
        "the data folder {} is open to other users (mode {:04o}) and its file system keeps no other mode; Torvane "
        "keeps its data only in a folder other users cannot write: mount that file system with a umask that keeps "
        "them out (umask=077) or choose another data folder",
        dir.string(), now));
  }
  if ((now & 077) != 0) {
    report(fmt::format("the data folder {} is readable by other users (mode {:04o}) and its file system keeps no other mode",
                       dir.string(), now));
    return {};
  }
  report(fmt::format("the data folder {} was open to other users (mode {:04o}); it is now 0700", dir.string(),
                     judged->bits));
  return {};
}

Result<void> make_private_folder_chain(const std::filesystem::path& dir) {
  // Each folder made is synced into its parent: the first save's folders would otherwise be
  // free to vanish whole with a power cut after the save's reply.
  if (!dir.empty()) TV_TRY(make_folder_chain(dir.c_str(), 0700));
  return {};
}

namespace {

// Moves `from` in `dir` to "{file}.bad-{unix time}", or with "-N" added where that is taken.
Result<void> move_to_set_aside_name(int dir, const std::string& from, const std::string& file) {
  const std::string base = set_aside_name(file, wall_seconds());
  for (int attempt = 0;; ++attempt) {
    const std::string target = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    // Never over an earlier broken file: each one may hold something the user wants back.
    auto moved = io_fault_now(IoStep::Rename) ? Result<void>(fail_os(errno))
                                              : rename_no_replace_at(dir, from.c_str(), dir, target.c_str());
    if (moved) return {};
    const int error = moved.error().os_code;
    if (error == ENOENT) return {};
    if (error == EEXIST && attempt < 100) continue;
    return moved;
  }
}

}  // namespace

std::string set_aside_name(const std::filesystem::path& file, std::int64_t seconds) {
  return file.string() + ".bad-" + std::to_string(seconds);
}

Result<void> set_aside_unreadable_file_at(int dir, const std::string& name) { return move_to_set_aside_name(dir, name, name); }

Result<void> keep_beside_data_file_at(int dir, const std::string& name, std::string_view bytes) {
  const std::string temp = "." + name + ".kept";
  TV_TRY(write_file_atomic_at(dir, temp, bytes, WriteMode::Private));
  auto moved = move_to_set_aside_name(dir, temp, name);
  if (!moved) (void)remove_entry_at(dir, temp.c_str(), 0);  // the copy is kept only beside the others
  return moved;
}

namespace {

// Sets `name` in `dir` aside when it is damaged or `reads` refuses its bytes; answers whether
// something is left in place (a sound file). A read the system refused moves nothing and is the
// error.
Result<bool> set_aside_if_damaged(int dir, const std::string& name, const DataFileCheck& reads) {
  DataFileRead old = read_data_file_at(dir, name);
  switch (old.found) {
    case DataFileFound::Missing:
      return false;
    case DataFileFound::Unreadable:
      return std::unexpected(old.error);
    case DataFileFound::Bytes: {
      const bool sound = reads(old.bytes);
      wipe_secret(old.bytes);
      if (sound) return true;
      break;
    }
    case DataFileFound::Damaged:
      break;
  }
  TV_TRY(set_aside_unreadable_file_at(dir, name));
  return false;
}

}  // namespace

Result<void> replace_data_file_at(int dir, const std::string& name, std::string_view bytes, const DataFileCheck& reads) {
  TV_TRY(set_aside_if_damaged(dir, name, reads));
  return write_file_atomic_at(dir, name, bytes, WriteMode::Private);
}

Result<std::optional<FileStamp>> replace_data_file_at(int dir, const std::string& name, std::string_view bytes,
                                                      const DataFileCheck& reads,
                                                      const std::optional<FileStamp>& known_sound) {
  // A stamp unchanged since the file was found sound is that file still: ctime moves with
  // every write, rename, chmod and chown. What another writer does between this stat and the
  // rename below is lost to this write as it would be between a reading and the rename.
  if (!known_sound || stamp_now(dir, name) != known_sound) TV_TRY(set_aside_if_damaged(dir, name, reads));
  TV_TRY(write_file_atomic_at(dir, name, bytes, WriteMode::Private));
  auto written = stamp_now(dir, name);
  if (written && static_cast<std::uint64_t>(written->size) != bytes.size()) return std::nullopt;  // not ours
  return written;
}

Result<void> remove_data_file_at(int dir, const std::string& name, const DataFileCheck& reads) {
  if (!TV_TRY(set_aside_if_damaged(dir, name, reads))) return {};
  auto removed = remove_entry_at(dir, name.c_str(), 0);
  if (!removed && removed.error().os_code != ENOENT) return removed;
  return {};
}

}  // namespace torvane
