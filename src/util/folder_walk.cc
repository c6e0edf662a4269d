/*
 * Lists folders through getdents64 and walks trees depth first by descriptor, recognising each
 * folder by its device and inode. A walk keeps levels_, names_ and above_ in step: enter checks a
 * child before recording it, while climb drops the last level and then proves that ".." is the one
 * before it, falling back on redescend. visit_tree drives both, keeping a stack of names still to
 * visit beside the walk's own levels.
 */
#include "util/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace torvane {
namespace {

// The kernel's record of getdents64; glibc declares no type for it.
struct RawEntry {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  // The name runs on past this one declared byte to its NUL, inside the reclen bytes of the
  // record.
  char name[1];
};

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Only a hash: two folders can share a key, so a match has to be confirmed against the full device
// and inode pairs.
std::uint64_t identity_key(dev_t dev, ino_t ino) {
  return static_cast<std::uint64_t>(ino) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(dev);
}

}  // namespace

int list_entries(int fd, ListedEach each) {
  // The offset belongs to the open folder, so a second listing of the same descriptor would
  // otherwise begin where the first stopped.
  if (::lseek(fd, 0, SEEK_SET) < 0) return errno;
  alignas(RawEntry) std::array<char, 32 * 1024> buffer;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    for (long at = 0; at < got;) {
      const auto* raw = reinterpret_cast<const RawEntry*>(buffer.data() + at);
      at += raw->reclen;
      const std::string_view name(raw->name);
      if (name == "." || name == "..") continue;
      if (!each(ListedEntry{name, raw->type})) return 0;
    }
  }
}

Result<void> for_each_listed(int fd, ListedEach each) {
  if (const int error = list_entries(fd, each); error != 0) return fail_os(error);
  return {};
}

bool listed_is_folder(int folder_fd, const ListedEntry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
  const std::string name(entry.name);
  struct stat info{};
  return ::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

Result<FolderWalk> FolderWalk::start(int dir, const char* name) {
  FolderWalk walk(dir, name);
  walk.fd_ = UniqueFd(::openat(dir, name, kFolderFlags));
  if (!walk.fd_) return fail_os(errno);
  struct stat info{};
  if (::fstat(walk.fd_.get(), &info) != 0) return fail_os(errno);
  walk.levels_.push_back({info.st_dev, info.st_ino});
  walk.above_.insert(identity_key(info.st_dev, info.st_ino));
  return walk;
}

Result<void> FolderWalk::enter(const std::string& name) {
  UniqueFd next(::openat(fd_.get(), name.c_str(), kFolderFlags));
  if (!next) return fail_os(errno);
  struct stat info{};
  if (::fstat(next.get(), &info) != 0) return fail_os(errno);
  const std::uint64_t key = identity_key(info.st_dev, info.st_ino);
  if (above_.contains(key)) {
    for (const Level& level : levels_) {
      if (level.dev == info.st_dev && level.ino == info.st_ino) return fail_os(ELOOP);
    }
  }
  above_.insert(key);
  levels_.push_back({info.st_dev, info.st_ino});
  names_.push_back(name);
  fd_ = std::move(next);
  return {};
}

Result<void> FolderWalk::climb() {
  if (levels_.size() < 2) return fail_os(ENOENT);
  const Level left = levels_.back();
  levels_.pop_back();
  names_.pop_back();
  // Erases by iterator to take out one element: erasing by key would also drop an equal key held
  // for another ancestor.
  above_.erase(above_.find(identity_key(left.dev, left.ino)));
  const Level& want = levels_.back();
  UniqueFd up(::openat(fd_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info{};
  if (up && ::fstat(up.get(), &info) == 0 && info.st_dev == want.dev && info.st_ino == want.ino) {
    fd_ = std::move(up);
    return {};
  }
  return redescend();
}

Result<void> FolderWalk::redescend() {
  UniqueFd at(::openat(parent_, first_.c_str(), kFolderFlags));
  for (std::size_t i = 0;; ++i) {
    struct stat info{};
    // levels_ has one entry more than names_, as the start is levels_[0]: with names {a, b} the
    // passes check the start, a and b, and the third breaks out before names_ is read past its
    // end.
    if (!at || ::fstat(at.get(), &info) != 0 || info.st_dev != levels_[i].dev || info.st_ino != levels_[i].ino) {
      return fail_os(ENOENT);
    }
    if (i == names_.size()) break;
    at = UniqueFd(::openat(at.get(), names_[i].c_str(), kFolderFlags));
  }
  fd_ = std::move(at);
  return {};
}

Result<void> visit_tree(FolderWalk& walk, const FolderVisit& visit) {
  const std::size_t top = walk.depth();
  // Per level from the top, the folders of that level still to go into.
  std::vector<std::vector<std::string>> pending;
  const auto list_here = [&]() -> Result<bool> {
    auto folders = TV_TRY(visit.list(walk));
    if (!folders) return false;
    pending.push_back(std::move(*folders));
    return true;
  };
  if (!TV_TRY(list_here())) return {};
  for (;;) {
    if (!pending.back().empty()) {
      // The child is off the list before the attempt, so a folder that cannot be entered is not
      // tried again.
      const std::string child = std::move(pending.back().back());
      pending.back().pop_back();
      auto entered = walk.enter(child);
      if (entered) {
        if (!TV_TRY(list_here())) return {};
      } else if (visit.not_entered) {
        TV_TRY(visit.not_entered(walk, child, entered.error()));
      }
      continue;
    }
    if (walk.depth() == top) return {};
    const std::string left = walk.names().back();
    TV_TRY(walk.climb());
    // Popped only after the climb, so that the top of the stack again belongs to the folder the
    // walk stands in.
    pending.pop_back();
    if (visit.left) TV_TRY(visit.left(walk, left));
  }
}

}  // namespace torvane
