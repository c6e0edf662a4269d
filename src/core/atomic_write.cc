#include "core/atomic_write.h"

#include <signal.h>

#include <algorithm>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "util/entry_at.h"
#include "util/io_faults.h"
#include "util/unicode.h"
#include "util/unique_fd.h"

namespace torvane {
namespace fs = std::filesystem;
namespace {

// The final component as text; "" when the path has none (it ends in "..", or is a root).
std::string final_name(const fs::path& target) {
  std::string text = target.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  auto slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name == ".." || name == "/") name.clear();
  return to_utf8_lossy(name);
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = io_fault_now(IoStep::Write) ? -1 : ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    if (written == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// A file system without owners or permission bits (FAT, exFAT, many FUSE ones) refuses to set
// them; what it cannot keep is not a failed save.
bool attribute_not_kept_here(int error) {
  return error == ENOSYS || error == EPERM || error == EOPNOTSUPP;  // ENOTSUP is EOPNOTSUPP on Linux
}

// The bits a new file gets from open(2) with 0666: read once, since umask(2) can only be read
// by setting it, which would race other threads. /proc shows it (Linux 4.7 and later).
mode_t default_file_mode() {
  static const mode_t mode = [] {
    mode_t mask = 022;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, status) != nullptr) {
        unsigned int value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
          mask = static_cast<mode_t>(value & 0777);
          break;
        }
      }
      std::fclose(status);
    }
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

}  // namespace

fs::path temp_file_path(const fs::path& target, pid_t pid, std::uint64_t counter) {
  const std::string ending = fmt::format(".tmp-{}-{}", pid, counter);
  std::string name = final_name(target);
  const std::size_t room = kMaxNameBytes - 1 - ending.size();
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return target.parent_path() / ("." + name + ending);
}

namespace {

// A new temp file of this write, open with `access` and locked (so the start-up clean-up of
// another process leaves it alone while it is written), or the error of the last name tried. A
// taken name is skipped. It is made owner-only whatever the target's mode: another user never
// reads a byte of a save that the target keeps from them, and the target's own bits are set
// once the bytes are in.
struct TempFile {
  UniqueFd fd;
  std::string name;
};

Result<TempFile> create_temp_file(int folder_fd, const std::string& name, int access) {
  int error = EEXIST;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const std::uint64_t counter = TEMP_FILE_COUNTER.fetch_add(1);
    std::string temp = temp_file_path(fs::path(name), ::getpid(), counter).native();
    UniqueFd fd(::openat(folder_fd, temp.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      error = errno;
      if (error == EEXIST) continue;
      return fail_os(error);
    }
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    // A clean-up that took the file between its creation and the lock has removed it.
    struct stat info{};
    if (::fstat(fd.get(), &info) == 0 && info.st_nlink == 0) continue;
    return TempFile{std::move(fd), std::move(temp)};
  }
  return fail_os(error);
}

// `access` is how the temp file is opened (O_WRONLY, or O_RDWR for a writer that reads back).
Result<void> write_temp_then_rename(int folder_fd, const std::string& name, WriteMode mode, int access,
                                    const AtomicWriter& write) {
  std::optional<struct stat> kept;
  if (mode == WriteMode::KeepAttributes) {
    struct stat info{};
    if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) kept = info;
  }

  // Only a file this write made is removed on failure: a taken name is someone else's.
  TempFile created = TV_TRY(create_temp_file(folder_fd, name, access));
  const std::string& temp = created.name;
  // The removal comes after the close: SMB refuses to remove (or rename) an open file, and a
  // FUSE file system hides one under a ".fuse_hidden" name instead.
  auto failed = [&](Error error) -> Result<void> {
    created.fd.reset();
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  const int fd = created.fd.get();
  if (auto written = write(fd); !written) return failed(written.error());
  note_io_mark(IoMark::FileWritten, fd);
  if (kept) {
    // Owner first: a chown by root clears set-id bits, which the chmod then restores.
    if (::fchown(fd, kept->st_uid, kept->st_gid) != 0) { /* not permitted: keep ours */ }
    if (::fchmod(fd, kept->st_mode & 07777) != 0 && !attribute_not_kept_here(errno)) return failed(Error::os(errno));
  } else if (mode == WriteMode::KeepAttributes) {
    // A new user file gets the bits open(2) would have given it.
    if (::fchmod(fd, default_file_mode()) != 0 && !attribute_not_kept_here(errno)) return failed(Error::os(errno));
  }
  if (io_fault_now(IoStep::Sync) || ::fsync(fd) != 0) return failed(Error::os(errno));
  note_io_mark(IoMark::FileSynced, fd);
  // Closed before the rename, which SMB refuses for an open file and FUSE answers by hiding the
  // replaced target meanwhile. The lock goes with it: the rename follows at once, and the only
  // clean-up that could come between is that of a same-id writer in another id namespace, whose
  // removal this rename then answers as an error, with the target untouched. The close reports
  // what the file system deferred (a quota, a network disk).
  if (::close(created.fd.release()) != 0 && errno != EINTR) return failed(Error::os(errno));
  if (io_fault_now(IoStep::Rename) || ::renameat(folder_fd, temp.c_str(), folder_fd, name.c_str()) != 0) {
    return failed(Error::os(errno));
  }
  note_io_mark(IoMark::FolderChanged, folder_fd);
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
  return write_temp_then_rename(folder_fd, name, mode, O_WRONLY, [&](int fd) { return write_all(fd, bytes); });
}

Result<void> write_file_atomic_with_at(int folder_fd, const std::string& name, WriteMode mode, const AtomicWriter& write) {
  return write_temp_then_rename(folder_fd, name, mode, O_RDWR, write);
}

namespace {

// The writer's pid when `name` is one of our temp files (".{name}.tmp-{pid}-{counter}").
std::optional<pid_t> temp_file_writer(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  const std::size_t marker = name.rfind(".tmp-");
  if (marker == std::string_view::npos || marker < 2) return std::nullopt;
  std::string_view rest = name.substr(marker + 5);
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  auto digits = [](std::string_view text) {
    return !text.empty() && text.size() <= 19 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return std::nullopt;
  const long long pid = std::stoll(std::string(rest.substr(0, dash)));
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Removes `name` of `folder_fd` when no writer holds its lock: the lock is taken first, so a
// writer that locks it later sees it gone and takes another name.
bool remove_unlocked(int folder_fd, const char* name) {
  const UniqueFd fd(::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  auto removed = remove_if_same_at(folder_fd, name, info);
  return removed && *removed;
}

std::size_t remove_stale_in(const fs::path& folder, int depth) {
  std::size_t removed = 0;
  const UniqueFd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd) return 0;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    std::error_code kind_error;
    const auto status = it->symlink_status(kind_error);
    if (kind_error) continue;
    if (fs::is_directory(status)) {
      if (depth > 0) removed += remove_stale_in(path, depth - 1);
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    auto writer = temp_file_writer(path.filename().string());
    if (!writer) continue;
    // A writer that still runs may be in the middle of its write; only the dead leave litter.
    // This process's own id is of an earlier run (ids repeat under a fresh id namespace) unless
    // one of its writers holds the file, which its lock tells.
    if (*writer != ::getpid() && (::kill(*writer, 0) == 0 || errno != ESRCH)) continue;
    if (remove_unlocked(folder_fd.get(), path.filename().c_str())) ++removed;
  }
  return removed;
}

}  // namespace

std::size_t remove_stale_temp_files(const fs::path& folder) { return remove_stale_in(folder, 2); }

}  // namespace torvane
