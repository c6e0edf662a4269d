// Changes to an entry of an open folder that never touch what another writer put there, even
// when it comes between a check and the change.
#pragma once

#include <sys/stat.h>

#include "util/error.h"

namespace torvane {

// Moves `from` in the folder `from_dir` to `to` in `to_dir` (either folder may be AT_FDCWD), a
// link moved as itself; a taken name answers EEXIST. Where the file system refuses
// RENAME_NOREPLACE, an entry that is not a folder is hard-linked under the new name (which cannot
// replace) and its old name removed while it still names that entry; a folder claims the new
// name with an empty folder of its own and is renamed over it, so at worst an empty folder put in
// the claim's place goes, never content.
Result<void> rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

// Removes `name` from `dir` (never a folder) while it still names `entry` (as stat saw it): true
// when it went, false when the name is gone or names something else, the error when the removal
// failed.
Result<bool> remove_if_same_at(int dir, const char* name, const struct stat& entry);

}  // namespace torvane
