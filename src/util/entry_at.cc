#include "util/entry_at.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace torvane {
namespace {

// linkat without AT_SYMLINK_FOLLOW links a link itself, as rename moves it.
Result<void> move_by_link(int from_dir, const char* from, int to_dir, const char* to, const struct stat& source) {
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return fail_os(errno);
  struct stat moved{};
  if (::fstatat(to_dir, to, &moved, AT_SYMLINK_NOFOLLOW) != 0) {
    // What the new name holds is unknown, so the old one stays and the move fails; the link
    // goes while it still names the entry that was meant to move.
    const int error = errno;
    (void)remove_if_same_at(to_dir, to, source);
    return fail_os(error);
  }
  const auto removed = remove_if_same_at(from_dir, from, moved);
  if (removed) return {};
  // Still under its old name too: the new one goes, so the move fails whole.
  (void)remove_if_same_at(to_dir, to, moved);
  return std::unexpected(removed.error());
}

Result<void> move_folder_over_claim(int from_dir, const char* from, int to_dir, const char* to) {
  if (::mkdirat(to_dir, to, 0700) != 0) return fail_os(errno);
  if (::renameat(from_dir, from, to_dir, to) == 0) return {};
  int error = errno;
  ::unlinkat(to_dir, to, AT_REMOVEDIR);  // removes only an empty folder
  // Something was put in the claim, or in its place: the name is taken.
  if (error == ENOTEMPTY || error == ENOTDIR) error = EEXIST;
  return fail_os(error);
}

// The file system's answer to a second name where it has none (FAT, exFAT).
bool not_done_here(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

// Only for a name the caller holds a claim on: the check and the rename are two steps.
Result<void> move_into_free_name(int from_dir, const char* from, int to_dir, const char* to) {
  struct stat taken{};
  if (::fstatat(to_dir, to, &taken, AT_SYMLINK_NOFOLLOW) == 0) return fail_os(EEXIST);
  if (errno != ENOENT) return fail_os(errno);
  if (::renameat(from_dir, from, to_dir, to) != 0) return fail_os(errno);
  return {};
}

}  // namespace

Result<void> rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to, NameClaim claim) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail_os(errno);
  // EINVAL is also a folder moved below itself: the claim's rename answers it again.
  struct stat source{};
  if (::fstatat(from_dir, from, &source, AT_SYMLINK_NOFOLLOW) != 0) return fail_os(errno);
  // A folder never falls back to a plain rename: the FUSE FAT driver loses what a folder holds
  // when it renames one.
  if (S_ISDIR(source.st_mode)) return move_folder_over_claim(from_dir, from, to_dir, to);
  auto moved = move_by_link(from_dir, from, to_dir, to, source);
  if (moved || claim != NameClaim::Held || !not_done_here(moved.error().os_code)) return moved;
  return move_into_free_name(from_dir, from, to_dir, to);
}

Result<bool> remove_if_same_at(int dir, const char* name, const struct stat& entry) {
  struct stat named{};
  if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (named.st_dev != entry.st_dev || named.st_ino != entry.st_ino) return false;
  if (::unlinkat(dir, name, 0) != 0) return fail_os(errno);
  return true;
}

}  // namespace torvane
