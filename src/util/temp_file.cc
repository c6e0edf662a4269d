#include "util/temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "util/entry_at.h"
#include "util/folder_walk.h"
#include "util/io_faults.h"
#include "util/unicode.h"

namespace torvane {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMarker = ".tmp-";

// The final component as text; "" when the path has none (it ends in "..", or is a root).
std::string final_name(const fs::path& target) {
  std::string text = target.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  auto slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name == ".." || name == "/") name.clear();
  return to_utf8_lossy(name);
}

// An anonymous file is named through its /proc link (linkat follows it for any user), or where
// /proc is not mounted by AT_EMPTY_PATH, which needs CAP_DAC_READ_SEARCH.
bool proc_fds_shown() {
  static const bool shown = ::access("/proc/self/fd", X_OK) == 0;
  return shown;
}

int link_anonymous(int fd, int folder_fd, const char* name) {
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, link.c_str(), folder_fd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return -1;
  return ::linkat(fd, "", folder_fd, name, AT_EMPTY_PATH);
}

// The file systems that have no anonymous files (FAT, FUSE, SMB and NFS answer EOPNOTSUPP; a
// kernel without O_TMPFILE takes it for O_DIRECTORY and answers EISDIR).
bool no_anonymous_files_here(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

void lock_whole(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Removes `name` of `folder_fd` when no writer holds its lock: the lock is taken first, so a
// writer that locks it later sees it gone and takes another name.
bool remove_unlocked(int folder_fd, const std::string& name) {
  const UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  auto removed = remove_if_same_at(folder_fd, name.c_str(), info);
  return removed && *removed;
}

// Whether the temp name `name` was made for `target`: its stem is the target's name, or the
// start of it where the name was cut to fit.
bool temp_of(std::string_view name, std::string_view target) {
  const std::size_t marker = name.rfind(kMarker);
  if (marker == std::string_view::npos || marker < 1) return false;
  const std::string_view stem = name.substr(1, marker - 1);
  if (stem == target) return true;
  const std::size_t shortest_cut = kMaxNameBytes - 3;  // a cut name fills the limit, but for a split character
  return name.size() >= shortest_cut && stem.size() < target.size() && target.starts_with(stem);
}

}  // namespace

fs::path temp_file_path(const fs::path& target, pid_t pid, std::uint64_t counter) {
  const std::string ending = fmt::format("{}{}-{}", kMarker, pid, counter);
  std::string name = final_name(target);
  const std::size_t room = kMaxNameBytes - 1 - ending.size();
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return target.parent_path() / ("." + name + ending);
}

std::optional<pid_t> temp_file_writer(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  const std::size_t marker = name.rfind(kMarker);
  if (marker == std::string_view::npos || marker < 2) return std::nullopt;
  std::string_view rest = name.substr(marker + kMarker.size());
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

bool attribute_not_kept_here(int error) {
  return error == ENOSYS || error == EPERM || error == EOPNOTSUPP;  // ENOTSUP is EOPNOTSUPP on Linux
}

// Read once, since umask(2) can only be read by setting it, which would race other threads.
// /proc shows it (Linux 4.7 and later).
mode_t new_file_mode(mode_t requested) {
  static const mode_t mask = [] {
    mode_t found = 022;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, status) != nullptr) {
        unsigned int value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
          found = static_cast<mode_t>(value & 0777);
          break;
        }
      }
      std::fclose(status);
    }
    return found;
  }();
  return requested & ~mask & 07777;
}

Result<TempFile> TempFile::make(int folder_fd, const std::string& target, int access) {
  if (proc_fds_shown()) {
    UniqueFd fd(::openat(folder_fd, ".", access | O_TMPFILE | O_CLOEXEC, 0600));
    // Locked once it has a name: no clean-up can see it before.
    if (fd) return TempFile(folder_fd, target, std::move(fd), "");
    if (!no_anonymous_files_here(errno)) return fail_os(errno);
  }
  int error = EEXIST;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string temp = temp_file_path(fs::path(target), ::getpid(), TEMP_FILE_COUNTER.fetch_add(1)).native();
    UniqueFd fd(::openat(folder_fd, temp.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      error = errno;
      if (error == EEXIST) continue;
      return fail_os(error);
    }
    note_io_mark(IoMark::FolderChanged, folder_fd, temp.c_str());
    lock_whole(fd.get());
    // A clean-up that took the file between its creation and the lock has removed it.
    struct stat info{};
    if (::fstat(fd.get(), &info) == 0 && info.st_nlink == 0) continue;
    return TempFile(folder_fd, target, std::move(fd), std::move(temp));
  }
  return fail_os(error);
}

Result<void> TempFile::take_name() {
  if (!anonymous()) return {};
  lock_whole(fd_.get());
  int error = EEXIST;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string temp = temp_file_path(fs::path(target_), ::getpid(), TEMP_FILE_COUNTER.fetch_add(1)).native();
    if (link_anonymous(fd_.get(), folder_fd_, temp.c_str()) == 0) {
      note_io_mark(IoMark::FolderChanged, folder_fd_, temp.c_str());
      name_ = std::move(temp);
      return {};
    }
    error = errno;
    if (error != EEXIST) break;
  }
  return fail_os(error);
}

Result<void> TempFile::link_as(const char* name) {
  if (link_anonymous(fd_.get(), folder_fd_, name) != 0) return fail_os(errno);
  note_io_mark(IoMark::FolderChanged, folder_fd_, name);
  return {};
}

Result<void> TempFile::close() {
  if (::close(fd_.release()) != 0 && errno != EINTR) return fail_os(errno);
  return {};
}

void TempFile::discard() {
  // Closed first: SMB refuses to remove an open file, and FUSE hides one under a
  // ".fuse_hidden" name instead.
  fd_.reset();
  if (!name_.empty()) ::unlinkat(folder_fd_, name_.c_str(), 0);
  name_.clear();
}

bool remove_dead_writers_temp(int folder_fd, std::string_view name, OwnId own) {
  const auto writer = temp_file_writer(name);
  if (!writer) return false;
  if (*writer == ::getpid()) {
    // This id on a temp is an earlier run's (ids repeat under a fresh id namespace) unless one of
    // this process's writers holds it, which its lock tells; while writers run, the moment
    // between a named temp's close and its rename holds no lock, so only start-up judges them.
    if (own == OwnId::Skipped) return false;
  } else if (::kill(*writer, 0) == 0 || errno != ESRCH) {
    // A writer that still runs may be in the middle of its write; only the dead leave litter.
    return false;
  }
  return remove_unlocked(folder_fd, std::string(name));
}

std::size_t remove_dead_writers_temps_beside(int folder_fd, std::string_view target) {
  const std::string wanted = to_utf8_lossy(target);
  const UniqueFd listed(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return 0;
  std::vector<std::string> found;
  // What cannot be listed holds nothing to remove here; the save goes on as before.
  (void)for_each_listed(listed.get(), [&](const ListedEntry& entry) {
    if ((entry.type == DT_REG || entry.type == DT_UNKNOWN) && temp_of(entry.name, wanted) && temp_file_writer(entry.name)) {
      found.emplace_back(entry.name);
    }
    return true;
  });
  std::size_t removed = 0;
  for (const auto& name : found) removed += remove_dead_writers_temp(folder_fd, name, OwnId::Skipped) ? 1 : 0;
  return removed;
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

std::size_t remove_stale_temp_files_at(int folder_fd) {
  const UniqueFd readable(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable) return 0;
  return remove_stale_in(readable.get(), 2);
}

}  // namespace torvane
