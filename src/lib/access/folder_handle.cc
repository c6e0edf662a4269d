#include "lib/access/folder_handle.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "lib/access/checked_path_text.h"
#include "lib/access/path_norm.h"
#include "util/real_path.h"

namespace torvane {
namespace fs = std::filesystem;

// The one maker of handles and entries outside the gate: the openers below.
struct HandleMaker {
  static FolderHandle folder() { return FolderHandle(); }
  template <typename Entry>
  static Entry entry(UniqueFd parent, std::string name, fs::path path) {
    return Entry(OpenFolder(std::move(parent)), std::move(name), std::move(path));
  }
};

namespace {

// Kernels before 5.6 have no openat2: one name at a time, none of them followed.
int open_beneath_by_names(int base_fd, std::string_view rel, int flags) {
  const auto names = path_components(rel);
  if (names.empty()) return ::openat(base_fd, ".", flags | O_CLOEXEC);
  int current = base_fd;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name(names[i]);
    const bool last = i + 1 == names.size();
    int next = -1;
    if (name == "..") {
      errno = EXDEV;
    } else {
      next = ::openat(current, name.c_str(),
                      last ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    const int error = errno;
    if (current != base_fd) ::close(current);
    if (next < 0) {
      // O_NOFOLLOW meeting a link reports ELOOP, or ENOTDIR on the way: both are the link.
      errno = error;
      return -1;
    }
    current = next;
  }
  return current;
}

// An absolute path that holds no link, opened with none followed.
Result<UniqueFd> open_without_links(const fs::path& path, int flags) {
  if (!path.is_absolute()) return fail_os(ENOENT);
  const RootFolder top = TV_TRY(RootFolder::open());
  UniqueFd opened(open_beneath(top.fd(), path.relative_path().native(), flags));
  if (!opened) return fail_os(errno);
  return opened;
}

}  // namespace

Result<RootFolder> RootFolder::open() {
  // Closed by the process's end, never before: a thread let go at exit may still open beneath
  // it, and a number closed and given to another file would have it open elsewhere.
  static const int kept = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  RootFolder root;
  if (kept >= 0) {
    root.kept_ = kept;
    return root;
  }
  root.own_ = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.own_) return fail_os(errno);
  return root;
}

int open_beneath(int base_fd, std::string_view rel, int flags) {
  const std::string path = rel.empty() ? std::string(".") : std::string(rel);
  struct open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere on the file system ran during the walk, so the kernel could not
  // vouch for it; another walk usually can. The bound keeps a steady stream of renames from
  // holding the caller.
  constexpr int kWalks = 16;
  long fd = -1;
  for (int walk = 0; walk < kWalks; ++walk) {
    fd = ::syscall(SYS_openat2, base_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) break;
  }
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return open_beneath_by_names(base_fd, rel, flags);
}

int open_folder_beneath(int base_fd, const std::string& rel) {
  return open_beneath(base_fd, rel, O_RDONLY | O_DIRECTORY);
}

Result<UniqueFd> open_checked(const ReadablePath& checked, int flags) {
  if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0) return fail_os(EPERM);
  return open_without_links(CheckedPathText::of(checked), flags);
}

namespace {

template <typename Entry>
Result<Entry> open_holding_folder(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return fail_os(EISDIR);
  UniqueFd parent = TV_TRY(open_without_links(path.parent_path(), O_PATH | O_DIRECTORY));
  return HandleMaker::entry<Entry>(std::move(parent), name.native(), path);
}

}  // namespace

Result<WritableEntry> open_checked_entry(const WritablePath& checked) {
  return open_holding_folder<WritableEntry>(CheckedPathText::of(checked));
}

Result<ReadEntry> open_checked_entry(const ReadablePath& checked) {
  return open_holding_folder<ReadEntry>(CheckedPathText::of(checked));
}

Result<WritableEntry> open_checked_entry(const WritableEntryPath& entry) {
  const std::string& name = entry.name();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return fail_os(EINVAL);
  const fs::path& path = CheckedPathText::of(entry.folder());
  UniqueFd parent = TV_TRY(open_without_links(path, O_PATH | O_DIRECTORY));
  return HandleMaker::entry<WritableEntry>(std::move(parent), name, path / name);
}

Result<FolderHandle> open_folder_handle(const ReadablePath& checked) {
  const fs::path& path = CheckedPathText::of(checked);
  FolderHandle folder = HandleMaker::folder();
  folder.fd = OpenFolder(TV_TRY(open_without_links(path, O_PATH)));
  // Walked from "/" name by name with no link followed and no "..", the checked text is what
  // the system would name the folder opened: a link or a swap before the open cannot make the
  // two different folders, so the system need not be asked.
  folder.path = path;
  return folder;
}

Result<FolderHandle> open_canonical_beneath(const FolderHandle& folder, const std::string& path) {
  using Kind = BeneathFailure;
  const auto outside = [] { return fail_kind(Kind::Outside, Error::text("That path leads outside the folder")); };
  FolderHandle out = HandleMaker::folder();
  auto resolved = real_path(path);
  if (!resolved) return fail_kind(Kind::Unresolved, resolved.error());
  out.path = std::move(*resolved);
  const NormalPath inner(out.path.native());
  const NormalPath base(folder.path.native());
  if (!inner.at_or_under(base)) return outside();
  // The canonical path holds no link; opening what lies below the folder with none followed
  // finds exactly that place, or fails when a link has been put on the way since.
  std::string_view below = inner.below(base);
  if (below.starts_with('/')) below.remove_prefix(1);
  out.fd = OpenFolder(UniqueFd(open_beneath(folder.fd.fd(), below, O_PATH)));
  if (!out.fd) {
    if (errno == ELOOP || errno == EXDEV) return outside();
    return fail_kind(Kind::Unopened, Error::os(errno));
  }
  return out;
}

namespace {

// One name below the open folder `at`, a link there followed only to a place at or under the
// folder the walk began from.
Result<FolderHandle> step_beneath(const FolderHandle& top, const FolderHandle& at, const std::string& name) {
  FolderHandle out = HandleMaker::folder();
  out.fd = OpenFolder(UniqueFd(::openat(at.fd.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)));
  struct stat info{};
  if (!out.fd || ::fstat(out.fd.fd(), &info) != 0) return fail_kind(BeneathFailure::Unresolved, Error::os(errno));
  if (S_ISLNK(info.st_mode)) return open_canonical_beneath(top, path_through_fd(at.fd.fd(), at.path, name));
  out.path = at.path / name;
  return out;
}

}  // namespace

Result<FolderHandle> open_resolved_beneath(const FolderHandle& folder, std::span<const std::string> names) {
  // The walk starts from the folder's own descriptor, shared, not a copy of it.
  FolderHandle at = HandleMaker::folder();
  at.fd = folder.fd;
  at.path = folder.path;
  for (const auto& name : names) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return fail_kind(BeneathFailure::Outside, Error::text("That path leads outside the folder"));
    }
    at = TV_TRY(step_beneath(folder, at, name));
  }
  return at;
}

Result<FolderHandle> open_resolved_beneath(const FolderHandle& folder, const std::string& rel) {
  std::vector<std::string> names;
  for (std::string_view name : path_components(rel)) names.emplace_back(name);
  return open_resolved_beneath(folder, names);
}

fs::path descriptor_path(int fd, const fs::path& known) {
  if (auto named = fd_path(fd)) return std::move(*named);
  return known;
}

std::string path_through_fd(int fd, const fs::path& known, std::string_view name) {
  static const bool proc_mounted = ::access("/proc/self/fd", X_OK) == 0;
  std::string out = proc_mounted ? fmt::format("/proc/self/fd/{}", fd) : known.native();
  if (!name.empty()) {
    out += '/';
    out += name;
  }
  return out;
}

}  // namespace torvane
