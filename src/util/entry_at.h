// Changes to an entry of an open folder that never touch what another writer put there, even
// when it comes between a check and the change.
#pragma once

#include <sys/stat.h>

#include "util/error.h"

namespace torvane {

// Whether the caller already holds the new name by a claim that every writer of that folder
// honours (the trash's info file, made with O_EXCL before the entry moves).
enum class NameClaim { None, Held };

// Moves `from` in the folder `from_dir` to `to` in `to_dir` (either folder may be AT_FDCWD), a
// link moved as itself; a taken name answers EEXIST. Where the file system refuses
// RENAME_NOREPLACE, an entry that is not a folder is hard-linked under the new name (which cannot
// replace) and its old name removed while it still names that entry; a folder claims the new
// name with an empty folder of its own and is renamed over it, so at worst an empty folder put in
// the claim's place goes, never content. Where a file cannot have a second name either (FAT),
// a `Held` name is taken by a plain rename once it is seen free; without a claim, and for a
// folder that cannot be renamed over its claim, the move is refused with the file system's error.
Result<void> rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to,
                                  NameClaim claim = NameClaim::None);

// Removes `name` from `dir` (never a folder) while it still names `entry` (as stat saw it): true
// when it went, false when the name is gone or names something else, the error when the removal
// failed.
Result<bool> remove_if_same_at(int dir, const char* name, const struct stat& entry);

}  // namespace torvane
