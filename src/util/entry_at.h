// The durable step: every change to an entry of an open folder, and every file written whole.
// A change never touches what another writer put there, even when it comes between a check and
// the change, and is durable once it answers: each folder whose entries changed is fsynced, and
// a file's bytes are, before success is said. The atomic replace of a file (below) is one of its
// changes. A command that changes a folder's entries does it through these and nothing else, so
// a power cut after its reply can neither revert the change nor leave a new file empty.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/unique_fd.h"

namespace torvane {

// The kind of a failure that came after the change itself: the entry is at its new name (or
// gone), but a folder's sync failed, so a crash may still undo it. A caller that undoes its own
// steps on failure keeps those this change depends on (the trash keeps the info file).
enum class ChangeFailure { NotDurable };

// Makes the entries of the folder `dir` durable (any descriptor of it; O_PATH will do; AT_FDCWD
// is the working folder). A file system that cannot sync a folder at all (EINVAL), and a folder
// this user may change but not read (EACCES on opening it), pass: nothing can be done about it
// here. Any other failure (EIO and the like) is the error: the change may not survive.
Result<void> sync_folder_at(int dir);

// The same for the folder that holds `name` relative to `dir` (`name` may hold slashes).
Result<void> sync_parent_at(int dir, const char* name);

// Moves `from` in the folder `from_dir` to `to` in `to_dir` (either folder may be AT_FDCWD), a
// link moved as itself; a taken name answers EEXIST. Where the file system refuses
// RENAME_NOREPLACE, an entry that is not a folder is hard-linked under the new name (which cannot
// replace) and its old name removed while the disk shows it names the entry linked; a folder
// claims the new name with an empty folder of its own and is renamed over it, so at worst an
// empty folder put in the claim's place goes, never content. Where a file cannot have a second
// name (FAT, exFAT, SMB), or the second name cannot be told from a copy (sshfs), the new name
// is claimed the same way, made exclusively as an empty file, and the file renamed over its
// own claim: a name the file system refuses is refused before anything moves, and a file
// another program made in the name is never replaced. It answers success only when the old
// name no longer holds the entry and the new one does; an entry that cannot be renamed over its
// claim is refused with the file system's error, and the claim goes. Both folders are synced
// before it answers.
Result<void> rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

// Removes `name` from `dir` (never a folder) while it still names `entry` (as stat saw it): true
// when it went, false when the name is gone or names something else, the error when the removal
// (or the folder's sync after it) failed.
Result<bool> remove_if_same_at(int dir, const char* name, const struct stat& entry);

// unlinkat(dir, name, flags) (AT_REMOVEDIR for an empty folder), then the folder's sync.
Result<void> remove_entry_at(int dir, const char* name, int flags);

// Removes each of `names` from `dir` (none a folder; one already gone is fine), then syncs the
// folder once: a batch costs one sync, not one per entry. The first failure ends it.
Result<void> remove_entries_at(int dir, std::span<const std::string> names);

// Removes `name` from `dir`: a folder with everything below it, anything else as itself (a link
// as the link). The first failure ends the removal; what went before stays removed. The folders
// inside go unsynced: once the entry's own name is gone from a synced `dir`, no crash brings
// back what it held.
Result<void> remove_tree_at(int dir, const char* name);

// mkdirat(dir, name, mode), then the sync of `dir`, so the new folder's name survives; EEXIST
// is the system's error, as mkdirat gives it.
Result<void> make_folder_at(int dir, const char* name, mode_t mode);

// mkdir -p by descriptors: every missing folder of `path` (absolute, or relative to the working
// folder) is made with `mode` and its parent synced; folders already there (or made meanwhile)
// are fine, and links among them are followed, as mkdir -p does. It answers the last folder,
// open with O_PATH, so the caller goes on from the folder made rather than from the path again.
Result<UniqueFd> make_folder_chain(const char* path, mode_t mode);

// A new file `name` in `dir`, holding `bytes`, that appears whole or not at all: written and
// fsynced as an owner-only temp of the folder (anonymous where the file system allows, else
// under a temp name), given `mode` (less the umask), then linked or renamed in under `name`
// without replacing (nothing there is opened, a link neither: EEXIST), and the folder synced
// before it answers; `made`, when given, takes what stat saw of the file made. On failure the
// temp goes, and the file too where only the folder's sync failed, so a retry does not meet it.
Result<void> create_file_at(int dir, const char* name, std::string_view bytes, mode_t mode,
                            struct stat* made = nullptr);

// The atomic replace: a temporary file beside the target (anonymous while it is written, where
// the file system allows), owner-only, flushed, then renamed over the target under its temp
// name and the folder synced, so the target holds either the old or the whole new content, and
// the new one for good once the write answers.
enum class WriteMode {
  Private,         // the data folder's files, which hold the user's notes, settings and secrets:
                   // owner-only (0600); a looser file written before is replaced by an owner-only one
  KeepAttributes,  // the user's own files: permission bits (and owner where allowed) carry over
};

// The target's final name is not resolved: a link there is replaced by the file. A user's file
// is written at a folder descriptor (below), so that the folder checked is the folder written.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, WriteMode mode);

// The same inside the open folder `folder_fd` (an O_PATH descriptor will do): the temp file is
// made, and renamed over `name`, relative to it. `name` is not resolved: a link there is
// replaced by the file, so a write lands in the folder that was opened. KeepAttributes keeps
// the bits of a regular file named `name`, and first removes the temps that dead writers left
// beside it.
Result<void> write_file_atomic_at(int folder_fd, const std::string& name, std::string_view bytes, WriteMode mode);

// The same with the content made by `write` straight into the temp file, open for reading and
// writing at offset 0, so a large output is never held whole first. A failure of `write` is
// answered as it is, and the temp file goes.
using AtomicWriter = std::function<Result<void>(int fd)>;
Result<void> write_file_atomic_with_at(int folder_fd, const std::string& name, WriteMode mode,
                                       const AtomicWriter& write);

// Appends `line` (its own line break included) to the regular file `name` in `dir`, a link
// followed, on a line of its own: a line break goes first where the file's last byte is not
// one. The file is synced before it answers; nothing in the folder changes.
Result<void> append_line_at(int dir, const char* name, std::string_view line);

}  // namespace torvane
