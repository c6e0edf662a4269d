#include "util/entry_at.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "util/fd_write.h"
#include "util/folder_walk.h"
#include "util/holding_folder.h"
#include "util/io_faults.h"
#include "util/temp_file.h"
#include "util/unique_fd.h"

namespace torvane {
namespace {

// The folder's descriptor for fsync: an O_PATH one cannot be synced, so the folder is opened
// again, for reading, through it.
Result<void> sync_folder_named(int dir, const char* folder) {
  const UniqueFd fd(::openat(dir, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == EACCES) return {};
    return fail_os(errno);
  }
  if (io_fault_now(IoStep::FolderSync) || ::fsync(fd.get()) != 0) {
    // EINVAL: no folder sync on this file system; EROFS: nothing changed that could be synced.
    if (errno == EINVAL || errno == EROFS) return {};
    return fail_os(errno);
  }
  note_io_mark(IoMark::FolderSynced, fd.get());
  return {};
}

bool same_folder(int a, const char* a_name, int b, const char* b_name) {
  struct stat first{}, second{};
  auto holder = [](int dir, const char* name, struct stat& info) {
    return ::fstatat(dir, holding_folder(name).c_str(), &info, 0) == 0;
  };
  return holder(a, a_name, first) && holder(b, b_name, second) && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// After a rename: the folders that lost and gained a name.
Result<void> sync_both(int from_dir, const char* from, int to_dir, const char* to) {
  note_io_mark(IoMark::FolderChanged, from_dir, from);
  note_io_mark(IoMark::FolderChanged, to_dir, to);
  TV_TRY(sync_parent_at(to_dir, to));
  if (same_folder(from_dir, from, to_dir, to)) return {};
  return sync_parent_at(from_dir, from);
}

// Removes `name` while it names `entry`, without the folder's sync: the callers that undo a
// step of their own sync once, at their end.
Result<bool> unlink_if_same(int dir, const char* name, const struct stat& entry) {
  struct stat named{};
  if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (named.st_dev != entry.st_dev || named.st_ino != entry.st_ino) return false;
  if (::unlinkat(dir, name, 0) != 0) return fail_os(errno);
  note_io_mark(IoMark::FolderChanged, dir, name);
  return true;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What a file system that numbers each name anew (sshfs) still shows of one entry.
bool looks_the_same(const struct stat& a, const struct stat& b) {
  return (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Success only when the disk shows it: `from` no longer names the entry and `to` does. A name
// that folds case (FAT) may still find the entry under its old spelling, as the same inode.
Result<void> check_moved(int from_dir, const char* from, int to_dir, const char* to, const struct stat& source) {
  struct stat there{}, left{};
  if (::fstatat(to_dir, to, &there, AT_SYMLINK_NOFOLLOW) != 0) return fail_os(errno == ENOENT ? EIO : errno);
  if ((there.st_mode & S_IFMT) != (source.st_mode & S_IFMT)) return fail_os(EIO);
  if (::fstatat(from_dir, from, &left, AT_SYMLINK_NOFOLLOW) == 0) {
    if (same_inode(left, there)) return {};
    if (same_inode(left, source) || looks_the_same(left, source)) return fail_os(EIO);
  } else if (errno != ENOENT) {
    return fail_os(errno);
  }
  return {};
}

// How a move by a second name ended.
enum class LinkMove { Done, NoSecondName };

// linkat without AT_SYMLINK_FOLLOW links a link itself, as rename moves it. The old name goes
// only while the disk shows that the new one is the same entry: by its inode, or where a file
// system numbers each name anew, by a link count that grew with the same size and times. Where
// the new name shows neither (sshfs reports one link per name, a copy would too), it goes
// again and the caller renames instead.
Result<LinkMove> move_by_link(int from_dir, const char* from, int to_dir, const char* to, const struct stat& source) {
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return fail_os(errno);
  note_io_mark(IoMark::FolderChanged, to_dir, to);
  // The link goes while it names what it was made as, and the old name keeps the entry.
  auto undo = [&](const struct stat& made) {
    (void)unlink_if_same(to_dir, to, made);
    (void)sync_parent_at(to_dir, to);
  };
  struct stat moved{};
  if (::fstatat(to_dir, to, &moved, AT_SYMLINK_NOFOLLOW) != 0) {
    // What the new name holds is unknown, so the old one stays and the move fails.
    const int error = errno;
    undo(source);
    return fail_os(error);
  }
  const bool stable = same_inode(moved, source);
  if (!stable && !looks_the_same(moved, source)) {
    // Not the entry as it was before the link, by anything this file system shows.
    undo(moved);
    return fail_os(EIO);
  }
  if (!stable && moved.st_nlink <= source.st_nlink) {
    undo(moved);
    return LinkMove::NoSecondName;
  }
  // On a file system that numbers names anew the old name keeps its own number.
  const auto removed = unlink_if_same(from_dir, from, source);
  if (!removed) {
    undo(moved);
    return std::unexpected(removed.error());
  }
  if (!*removed) {
    struct stat left{};
    if (::fstatat(from_dir, from, &left, AT_SYMLINK_NOFOLLOW) == 0 && !stable && looks_the_same(left, source)) {
      // The old name may still be the entry, shown under a number the program cannot match.
      undo(moved);
      return fail_os(EIO);
    }
    // Gone, or another entry took the old name meanwhile: the entry lives under the new name.
  }
  return LinkMove::Done;
}

Result<void> move_folder_over_claim(int from_dir, const char* from, int to_dir, const char* to, const struct stat& source) {
  if (::mkdirat(to_dir, to, 0700) != 0) return fail_os(errno);
  if (::renameat(from_dir, from, to_dir, to) == 0) return check_moved(from_dir, from, to_dir, to, source);
  int error = errno;
  ::unlinkat(to_dir, to, AT_REMOVEDIR);  // removes only an empty folder
  // Something was put in the claim, or in its place: the name is taken.
  if (error == ENOTEMPTY || error == ENOTDIR) error = EEXIST;
  return fail_os(error);
}

// The file system's answer to a second name where it has none (FAT, exFAT, SMB).
bool not_done_here(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

// A plain rename goes only over a claim this move made: the new name made exclusively, as an
// empty file, and the entry renamed over it. So a name the file system refuses is refused
// before anything moves (the FUSE FAT driver drops the source of a rename to a name it cannot
// store), and what another program puts in the name first is never replaced. A claim the
// rename does not take goes again.
Result<void> move_over_own_claim(int from_dir, const char* from, int to_dir, const char* to, const struct stat& source) {
  UniqueFd claim(::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!claim) {
    const int error = errno;
    struct stat taken{};
    // The entry itself under another spelling (a name that folds case) is no other entry: the
    // rename only changes how its name is written.
    if (error != EEXIST || ::fstatat(to_dir, to, &taken, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(taken, source)) {
      return fail_os(error);
    }
    if (::renameat(from_dir, from, to_dir, to) != 0) return fail_os(errno);
    return check_moved(from_dir, from, to_dir, to, source);
  }
  note_io_mark(IoMark::FolderChanged, to_dir, to);
  // Closed before the rename, which SMB refuses over an open file and FUSE answers by hiding it.
  claim.reset();
  struct stat claimed{};
  const bool seen = ::fstatat(to_dir, to, &claimed, AT_SYMLINK_NOFOLLOW) == 0;
  if (::renameat(from_dir, from, to_dir, to) != 0) {
    const int error = errno;
    if (seen && unlink_if_same(to_dir, to, claimed).value_or(false)) (void)sync_parent_at(to_dir, to);
    return fail_os(error);
  }
  return check_moved(from_dir, from, to_dir, to, source);
}

// Removes every entry of the walk's folder that is not a folder and answers the names of those
// that are, to go once they are empty. The names are read whole first: a folder changed while it
// is read may list an entry twice or not at all.
Result<std::vector<std::string>> clear_all_but_folders(const FolderWalk& walk) {
  std::vector<std::string> names;
  std::vector<bool> is_folder;
  TV_TRY(for_each_listed(walk.fd(), [&](const ListedEntry& entry) {
    names.emplace_back(entry.name);
    is_folder.push_back(entry.type == DT_DIR);
    return true;
  }));
  std::vector<std::string> folders;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!is_folder[i]) {
      if (::unlinkat(walk.fd(), names[i].c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR && errno != EPERM) return fail_os(errno);
    }
    folders.push_back(std::move(names[i]));
  }
  return folders;
}

// A tree of any depth, one folder open at a time: each folder is emptied of what is not a
// folder, then its folders one by one, deepest first, the way back up by "..".
Result<void> remove_tree_undurable(int parent_fd, const char* name) {
  if (::unlinkat(parent_fd, name, 0) == 0) return {};
  if (errno != EISDIR && errno != EPERM) return fail_os(errno);
  // Not followed: a folder swapped for a link after the check is removed as the link above.
  FolderWalk walk = TV_TRY(FolderWalk::start(parent_fd, name));
  TV_TRY(visit_tree(walk, FolderVisit{
      .list = [](FolderWalk& here) -> Result<std::optional<std::vector<std::string>>> {
        return TV_TRY(clear_all_but_folders(here));
      },
      .not_entered = [](FolderWalk& here, const std::string& child, const Error& refused) -> Result<void> {
        const int error = refused.os_code;
        if (error == ENOENT) return {};
        if (error != ELOOP && error != ENOTDIR) return std::unexpected(refused);
        // No longer a folder (a link now), or a folder above this one mounted here: it goes as
        // itself, or its removal's error (EBUSY for the mount) ends the removal.
        if (::unlinkat(here.fd(), child.c_str(), 0) != 0 && errno != ENOENT) {
          if (errno != EISDIR && errno != EPERM) return fail_os(errno);
          if (::unlinkat(here.fd(), child.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail_os(errno);
        }
        return {};
      },
      .left = [](FolderWalk& here, const std::string& emptied) -> Result<void> {
        if (::unlinkat(here.fd(), emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail_os(errno);
        return {};
      },
  }));
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) return fail_os(errno);
  return {};
}

Result<void> rename_undurable(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail_os(errno);
  // EINVAL is also a folder moved below itself: the claim's rename answers it again.
  struct stat source{};
  if (::fstatat(from_dir, from, &source, AT_SYMLINK_NOFOLLOW) != 0) return fail_os(errno);
  // A folder never falls back to a plain rename: the FUSE FAT driver loses what a folder holds
  // when it renames one.
  if (S_ISDIR(source.st_mode)) return move_folder_over_claim(from_dir, from, to_dir, to, source);
  auto moved = move_by_link(from_dir, from, to_dir, to, source);
  if (moved && *moved == LinkMove::Done) return {};
  if (!moved && !not_done_here(moved.error().os_code)) return std::unexpected(moved.error());
  return move_over_own_claim(from_dir, from, to_dir, to, source);
}

// What a file the step writes takes once its bytes are in, before its sync: the owner of the
// file it replaces (where this user may give it) and permission bits.
struct FileAttributes {
  const struct stat* owner_of = nullptr;
  std::optional<mode_t> bits;
};

AtomicWriter whole(std::string_view bytes) {
  return [bytes](int fd) { return write_whole(fd, bytes); };
}

// Writes what `write` makes into `fd`, gives the file `attributes` and syncs it: its bytes are on
// the disk once it answers. Every file the step writes is written so.
Result<void> write_and_sync(int fd, const AtomicWriter& write, const FileAttributes& attributes) {
  TV_TRY(write(fd));
  note_io_mark(IoMark::FileWritten, fd);
  // Owner first: a chown by root clears set-id bits, which the chmod then restores.
  if (attributes.owner_of != nullptr && ::fchown(fd, attributes.owner_of->st_uid, attributes.owner_of->st_gid) != 0) {
    // not permitted: keep ours
  }
  if (attributes.bits && ::fchmod(fd, *attributes.bits) != 0 && !attribute_not_kept_here(errno)) return fail_os(errno);
  if (io_fault_now(IoStep::Sync) || ::fsync(fd) != 0) return fail_os(errno);
  note_io_mark(IoMark::FileSynced, fd);
  return {};
}

// A temp file for `name` of `dir`, opened with `access`, written and synced by write_and_sync;
// on failure it goes. The temp is owner-only whatever the attributes: another user never reads
// a byte of it before its bits are set, once the bytes are in.
Result<TempFile> synced_temp(int dir, const std::string& name, int access, const AtomicWriter& write,
                             const FileAttributes& attributes) {
  TempFile temp = TV_TRY(TempFile::make(dir, name, access));
  if (auto done = write_and_sync(temp.fd(), write, attributes); !done) {
    temp.discard();
    return std::unexpected(std::move(done.error()));
  }
  return temp;
}

// Writes all of `bytes` into `file`, syncs and closes it: the bytes are on the disk once it
// answers. The close reports what the file system deferred (a quota, a network disk).
Result<void> write_durably(UniqueFd file, std::string_view bytes) {
  Result<void> written = write_and_sync(file.get(), whole(bytes), {});
  if (::close(file.release()) != 0 && errno != EINTR && written) written = fail_os(errno);
  return written;
}

// `access` is how the temp file is opened (O_WRONLY, or O_RDWR for a writer that reads back).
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
  FileAttributes attributes;
  if (kept) {
    attributes = {.owner_of = &*kept, .bits = kept->st_mode & 07777};
  } else if (mode == WriteMode::KeepAttributes) {
    // A new user file gets the bits open(2) would have given it.
    attributes.bits = new_file_mode(0666);
  }
  // Only a file this write made is removed on failure: a taken name is someone else's.
  TempFile temp = TV_TRY(synced_temp(folder_fd, name, access, write, attributes));
  auto failed = [&](Error error) -> Result<void> {
    temp.discard();
    return std::unexpected(std::move(error));
  };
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

Result<void> sync_folder_at(int dir) { return sync_folder_named(dir, "."); }

Result<void> sync_parent_at(int dir, const char* name) { return sync_folder_named(dir, holding_folder(name).c_str()); }

Result<void> rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  TV_TRY(rename_undurable(from_dir, from, to_dir, to));
  auto synced = sync_both(from_dir, from, to_dir, to);
  if (!synced) return std::unexpected(Error::of_kind(ChangeFailure::NotDurable, std::move(synced.error())));
  return {};
}

Result<bool> remove_if_same_at(int dir, const char* name, const struct stat& entry) {
  const bool removed = TV_TRY(unlink_if_same(dir, name, entry));
  if (removed) TV_TRY(sync_parent_at(dir, name));
  return removed;
}

Result<void> remove_entry_at(int dir, const char* name, int flags) {
  if (::unlinkat(dir, name, flags) != 0) return fail_os(errno);
  note_io_mark(IoMark::FolderChanged, dir, name);
  return sync_parent_at(dir, name);
}

Result<void> remove_entries_at(int dir, std::span<const std::string> names) {
  bool changed = false;
  Result<void> result;
  for (const auto& name : names) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) {
      note_io_mark(IoMark::FolderChanged, dir, name.c_str());
      changed = true;
    } else if (errno != ENOENT) {
      result = fail_os(errno);
      break;
    }
  }
  // What went before a failure is synced too: it is gone, and stays gone.
  if (changed) {
    auto synced = sync_parent_at(dir, names.front().c_str());
    if (result) result = synced;
  }
  return result;
}

Result<void> remove_tree_at(int dir, const char* name) {
  TV_TRY(remove_tree_undurable(dir, name));
  note_io_mark(IoMark::FolderChanged, dir, name);
  return sync_parent_at(dir, name);
}

Result<void> make_folder_at(int dir, const char* name, mode_t mode) {
  if (::mkdirat(dir, name, mode) != 0) return fail_os(errno);
  note_io_mark(IoMark::FolderChanged, dir, name);
  return sync_parent_at(dir, name);
}

Result<UniqueFd> make_folder_chain(const char* path, mode_t mode) {
  const std::string text(path);
  UniqueFd at(::open(text.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return fail_os(errno);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    UniqueFd next(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next && errno == ENOENT) {
      auto made = make_folder_at(at.get(), part.c_str(), mode);
      if (!made && made.error().os_code != EEXIST) return std::unexpected(made.error());
      next = UniqueFd(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    // Something other than a folder under the last name: mkdir's own answer for it.
    if (!next) return fail_os(errno == ENOTDIR && start >= text.size() ? EEXIST : errno);
    at = std::move(next);
  }
  return at;
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, WriteMode mode) {
  const std::filesystem::path folder = target.parent_path();
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") return fail_os(EISDIR);
  const UniqueFd folder_fd(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd) return fail_os(errno);
  return write_file_atomic_at(folder_fd.get(), name, bytes, mode);
}

Result<void> write_file_atomic_at(int folder_fd, const std::string& name, std::string_view bytes, WriteMode mode) {
  return write_temp_then_rename(folder_fd, name, mode, O_WRONLY, whole(bytes));
}

Result<void> write_file_atomic_with_at(int folder_fd, const std::string& name, WriteMode mode, const AtomicWriter& write) {
  return write_temp_then_rename(folder_fd, name, mode, O_RDWR, write);
}

Result<void> create_file_at(int dir, const char* name, std::string_view bytes, mode_t mode, struct stat* made_out) {
  // Written and synced where no one sees it (an anonymous file, or a temp name beside), then
  // given its name by a link or rename that never replaces: a crash leaves the name absent or
  // whole, and a file or link that appeared there meanwhile answers EEXIST. The temp is
  // owner-only; the file takes the bits open(2) would have given it.
  const mode_t bits = new_file_mode(mode);
  TempFile temp = TV_TRY(synced_temp(dir, name, O_WRONLY, whole(bytes),
                                     {.bits = bits != 0600 ? std::optional<mode_t>(bits) : std::nullopt}));
  auto failed = [&](Error error) -> Result<void> {
    temp.discard();
    return std::unexpected(std::move(error));
  };
  const int fd = temp.fd();
  struct stat made{};
  bool seen = false;
  if (temp.anonymous()) {
    // An anonymous file stays open after its link, so what it is needs asking only where the
    // caller wants it, or where a failed sync below takes it back.
    if (made_out != nullptr) {
      if (::fstat(fd, &made) != 0) return failed(Error::os(errno));
      seen = true;
    }
    if (auto linked = temp.link_as(name); !linked) return failed(linked.error());
  } else {
    // The close reports what the file system deferred (a quota, a network disk), and a named
    // temp is closed before its rename (SMB and FUSE refuse or hide an open file).
    if (auto closed = temp.close(); !closed) return failed(closed.error());
    if (auto moved = rename_undurable(dir, temp.name().c_str(), dir, name); !moved) return failed(moved.error());
    temp.renamed();
    note_io_mark(IoMark::FolderChanged, dir, name);
    if (::fstatat(dir, name, &made, AT_SYMLINK_NOFOLLOW) != 0) return fail_os(errno);
    seen = true;
  }
  if (auto synced = sync_parent_at(dir, name); !synced) {
    // Its name may not survive: it goes, while it still names the file made here, so that the
    // caller's retry does not answer "already exists".
    if (!seen) seen = ::fstat(fd, &made) == 0;
    temp.discard();
    if (seen) (void)remove_if_same_at(dir, name, made);
    return std::unexpected(synced.error());
  }
  if (made_out != nullptr) *made_out = made;
  return {};
}

Result<void> append_line_at(int dir, const char* name, std::string_view line) {
  UniqueFd file(::openat(dir, name, O_RDWR | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return fail_os(errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail_os(errno);
  if (!S_ISREG(status.st_mode)) return fail_os(EINVAL);
  char last = '\n';
  if (status.st_size > 0 && ::pread(file.get(), &last, 1, status.st_size - 1) < 0) return fail_os(errno);
  // One write, so a reader never meets the break without the line.
  return write_durably(std::move(file), last == '\n' ? std::string(line) : "\n" + std::string(line));
}

}  // namespace torvane
