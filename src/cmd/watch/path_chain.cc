#include "cmd/watch/path_chain.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "lib/access/folder_handle.h"
#include "util/try.h"
#include "util/unique_fd.h"

namespace torvane {
namespace fs = std::filesystem;

PathChain::PathChain(const fs::path& file, std::function<void()> changed)
    : file_name_(file.filename().native()), changed_(std::move(changed)) {
  for (const auto& name : file.parent_path().relative_path()) names_.push_back(name.native());
}

ChangeHandler PathChain::handler_at(std::size_t depth) const {
  const bool file_folder = depth == names_.size();
  return [changed = changed_, name = file_folder ? file_name_ : names_[depth], file_folder](const ChangeReport& report) {
    switch (report.kind) {
      case ChangeKind::Any:
      case ChangeKind::Folder:
        changed();
        return;
      case ChangeKind::Create:
      case ChangeKind::Modify:
        break;
      case ChangeKind::Remove:
        // The file's removal is no change to announce (a read finds nothing); a folder's on the
        // way is a change of the path.
        if (file_folder) return;
        break;
      default:
        return;
    }
    for (const auto& path : report.paths) {
      if (path.filename().native() == name) {
        changed();
        return;
      }
    }
  };
}

Result<std::unique_ptr<DirWatch>> PathChain::watch_at(const WatchSource& source, int folder_fd,
                                                     const fs::path& known, std::size_t depth) const {
  const bool file_folder = depth == names_.size();
  auto watch = source.watch(path_through_fd(folder_fd, known, ""), file_folder ? WatchFor::Contents : WatchFor::Names,
                            handler_at(depth));
  // A folder on the way that may be passed but not read (mode 711) cannot be watched for its
  // names; the folder below it still reports its own removal or move. The file's own folder
  // must be watched.
  if (!watch && watch.error().os_code == EACCES && !file_folder) return nullptr;
  return watch;
}

Result<bool> PathChain::follow(const WatchSource& source) {
  const RootFolder root = TV_TRY(RootFolder::open());
  UniqueFd held;
  int at = root.fd();
  fs::path known = "/";
  bool changed = false;
  std::size_t depth = 0;
  for (;; ++depth) {
    struct stat info{};
    if (::fstat(at, &info) != 0) return fail_os(errno);
    const bool same = depth < levels_.size() && levels_[depth].device == info.st_dev &&
                      levels_[depth].inode == info.st_ino && (!levels_[depth].watch || levels_[depth].watch->alive());
    if (!same) {
      changed = true;
      // Dropped before the new one is made: a folder moved away holds no watch that the new
      // one might find missing under the limit.
      if (depth < levels_.size()) levels_[depth].watch.reset();
      Level level{info.st_dev, info.st_ino, TV_TRY(watch_at(source, at, known, depth))};
      if (depth < levels_.size()) levels_[depth] = std::move(level);
      else levels_.push_back(std::move(level));
    }
    if (depth == names_.size()) break;
    UniqueFd next(::openat(at, names_[depth].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // Nothing to walk into: this folder waits for the name. Anything else stops the watch.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) break;
      return fail_os(errno);
    }
    held = std::move(next);
    at = held.get();
    known /= names_[depth];
  }
  if (levels_.size() > depth + 1) {
    levels_.resize(depth + 1);
    changed = true;
  }
  return changed;
}

}  // namespace torvane
