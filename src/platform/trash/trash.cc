#include "platform/trash/trash.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/entry_at.h"
#include "util/real_path.h"
#include "util/unique_fd.h"
#include "util/wall_clock.h"

namespace torvane {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The trash folders one move made: unless the move took place they go again (while still
// empty, last made first), so a refused move leaves no trash made for nothing.
class MadeFolders {
 public:
  MadeFolders() = default;
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      (void)remove_entry_at(it->first.get(), it->second.c_str(), AT_REMOVEDIR);  // only while empty; a refusal keeps it
    }
  }
  void add(int parent, const char* name) {
    UniqueFd held(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
    if (held) made_.emplace_back(std::move(held), name);
  }
  void keep() { made_.clear(); }
  // `other`'s folders, made before any of ours, become ours.
  void adopt(MadeFolders& other) {
    for (auto& folder : other.made_) made_.push_back(std::move(folder));
    other.made_.clear();
  }

 private:
  std::vector<std::pair<UniqueFd, std::string>> made_;
};

// `name` inside `parent`, made when missing (mode 0700), opened without following a link.
Result<UniqueFd> open_or_make(int parent, const char* name, MadeFolders& made) {
  // Made durably: an info file or entry moved into a folder whose own name a crash undoes would
  // be lost with it.
  if (auto made_here = make_folder_at(parent, name, 0700); made_here) {
    made.add(parent, name);
  } else if (made_here.error().os_code != EEXIST) {
    return std::unexpected(made_here.error());
  }
  UniqueFd fd(::openat(parent, name, kFolderFlags));
  if (!fd) return fail_os(errno);
  return fd;
}

// A trash folder with its "files" and "info" folders, and the place from which recorded paths
// are taken ("" for absolute paths).
struct TrashFolder {
  UniqueFd files;
  UniqueFd info;
  std::string relative_to;
};

Result<TrashFolder> trash_with_parts(UniqueFd trash, std::string relative_to, MadeFolders& made) {
  TrashFolder out;
  out.files = TV_TRY(open_or_make(trash.get(), "files", made));
  out.info = TV_TRY(open_or_make(trash.get(), "info", made));
  out.relative_to = std::move(relative_to);
  return out;
}

// {data home}/Trash, made with its missing parents.
Result<UniqueFd> open_home_trash(const std::optional<std::filesystem::path>& data_home, MadeFolders& made) {
  if (!data_home || !data_home->is_absolute()) return fail("no home folder for the trash");
  const std::string data = data_home->native();
  const UniqueFd chain = TV_TRY(make_folder_chain(data.c_str(), 0700));
  UniqueFd base(::openat(chain.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) return fail_os(errno);
  return open_or_make(base.get(), "Trash", made);
}

bool kept_in_memory(int fd) {
  struct statfs info{};
  if (::fstatfs(fd, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// The mount that holds `name` of `dir` ("" for `dir` itself): statx's mount id, else the one
// /proc gives for an open descriptor. A mount, not a device number, bounds where a rename can
// go: overlayfs shows a lower layer's device for its files, and btrfs one per subvolume.
Result<std::uint64_t> mount_of(int dir, const char* name) {
  struct statx info{};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir, name, flags, STATX_MNT_ID, &info) != 0) return fail_os(errno);
  if ((info.stx_mask & STATX_MNT_ID) != 0) return info.stx_mnt_id;
  UniqueFd held(::openat(dir, name[0] == '\0' ? "." : name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!held) return fail_os(errno);
  const std::string where = fmt::format("/proc/self/fdinfo/{}", held.get());
  UniqueFd fdinfo(::open(where.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fdinfo) return fail_os(errno);
  char text[512];
  const ssize_t got = ::read(fdinfo.get(), text, sizeof text - 1);
  if (got <= 0) return fail_os(got < 0 ? errno : EIO);
  text[got] = '\0';
  const char* line = std::strstr(text, "mnt_id:");
  if (line == nullptr) return fail_os(ENOTSUP);
  return std::strtoull(line + 7, nullptr, 10);
}

// The top folder of the mount that holds `fd`'s folder: climbed by ".." while the mount stays
// the same.
Result<UniqueFd> open_top_folder(int fd, std::uint64_t mount) {
  UniqueFd current(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return fail_os(errno);
  for (;;) {
    UniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return fail_os(errno);
    struct stat here{}, above{};
    if (::fstat(current.get(), &here) != 0 || ::fstat(up.get(), &above) != 0) return fail_os(errno);
    if (above.st_ino == here.st_ino && above.st_dev == here.st_dev) return current;
    if (TV_TRY(mount_of(up.get(), "")) != mount) return current;
    current = std::move(up);
  }
}

// $topdir/.Trash/$uid when .Trash is a real folder with the sticky bit, else $topdir/.Trash-$uid;
// either must be a folder of this user, not a link.
Result<UniqueFd> open_top_trash(int top, MadeFolders& made) {
  const std::string uid = std::to_string(::getuid());
  struct stat shared{};
  if (::fstatat(top, ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(shared.st_mode) &&
      (shared.st_mode & S_ISVTX) != 0) {
    UniqueFd admin(::openat(top, ".Trash", kFolderFlags));
    if (admin) {
      auto own = open_or_make(admin.get(), uid.c_str(), made);
      struct stat info{};
      if (own && ::fstat(own->get(), &info) == 0 && info.st_uid == ::getuid()) return std::move(*own);
    }
  }
  const std::string name = ".Trash-" + uid;
  UniqueFd own = TV_TRY(open_or_make(top, name.c_str(), made));
  struct stat info{};
  if (::fstat(own.get(), &info) != 0) return fail_os(errno);
  if (info.st_uid != ::getuid()) return fail_os(EPERM);
  return own;
}

Result<TrashFolder> trash_for(int parent_fd, const char* name, const std::optional<std::filesystem::path>& data_home,
                              MadeFolders& made) {
  const std::uint64_t mount = TV_TRY(mount_of(parent_fd, name));
  // The home trash is made only when it is the one used.
  MadeFolders home_made;
  auto home = open_home_trash(data_home, home_made);
  if (home) {
    if (auto home_mount = mount_of(home->get(), ""); home_mount && *home_mount == mount) {
      made.adopt(home_made);
      return trash_with_parts(std::move(*home), "", made);
    }
  }
  UniqueFd top = TV_TRY(open_top_folder(parent_fd, mount));
  if (kept_in_memory(top.get())) return fail("this file system has no trash (it is kept in memory)");
  auto top_path = fd_path(top.get());
  if (!top_path) return fail_os(ENOENT);
  return trash_with_parts(TV_TRY(open_top_trash(top.get(), made)), *top_path, made);
}

// The entry's path as recorded: absolute, or relative to the top folder of its file system.
std::string recorded_path(const std::string& parent, std::string_view name, const std::string& relative_to) {
  std::string full = parent == "/" ? "/" : parent + "/";
  full += name;
  if (relative_to.empty()) return full;
  if (relative_to == "/") return full.substr(1);
  if (!full.starts_with(relative_to + "/")) return full;
  return full.substr(relative_to.size() + 1);
}

std::string local_deletion_date() {
  const std::time_t now = wall_seconds();
  struct tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

}  // namespace

std::string trash_info_text(std::string_view path, std::string_view deletion_date) {
  std::string escaped;
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      escaped += static_cast<char>(c);
    } else {
      escaped += fmt::format("%{:02X}", c);
    }
  }
  return fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", escaped, deletion_date);
}

Result<void> move_to_trash_at(int parent_fd, std::string_view name_view,
                              const std::optional<std::filesystem::path>& data_home) {
  const std::string name(name_view);
  const auto parent = fd_path(parent_fd);
  if (!parent) return fail_os(ENOENT);
  MadeFolders made;
  TrashFolder trash = TV_TRY(trash_for(parent_fd, name.c_str(), data_home, made));
  const std::string info_text =
      trash_info_text(recorded_path(*parent, name, trash.relative_to), local_deletion_date());

  // The info file claims the name first (O_EXCL); the entry follows under the same name, never
  // replacing one already there.
  for (int attempt = 1; attempt < 100'000; ++attempt) {
    const std::string trashed = attempt == 1 ? name : fmt::format("{}.{}", name, attempt);
    const std::string info_name = trashed + ".trashinfo";
    // The info file is on the disk, bytes and name, before the entry moves: a crash then leaves
    // the entry in place (with at most a stray info file) or in the trash with its info file.
    struct stat claim{};
    auto claimed = create_file_at(trash.info.get(), info_name.c_str(), info_text, 0600, &claim);
    if (!claimed) {
      if (claimed.error().os_code == EEXIST) continue;
      return std::unexpected(claimed.error());
    }
    // A claim given up goes only while its name still holds the info file made here.
    auto drop_claim = [&] { (void)remove_if_same_at(trash.info.get(), info_name.c_str(), claim); };
    // The move syncs the trash's files folder and the folder the entry left.
    auto moved = rename_no_replace_at(parent_fd, name.c_str(), trash.files.get(), trashed.c_str());
    if (moved || moved.error().is(ChangeFailure::NotDurable)) {
      made.keep();
      return moved;
    }
    drop_claim();
    if (moved.error().os_code == EEXIST) continue;
    return moved;
  }
  return fail_os(EEXIST);
}

}  // namespace torvane
