// A file named by a free path, for the removal of that one entry (a loose delete): the folder
// that holds it is resolved once and checked for writing, and the entry is judged as itself by
// its own name, so a link there is removed as the link, never what it leads to.
#pragma once

#include "lib/access/checked_path.h"
#include "lib/access/path_grants.h"
#include "lib/access/user_path.h"
#include "platform/shell/shell.h"
#include "util/error.h"

namespace torvane {

// "{path}: not a file path" (not absolute, no name, a NUL, ending in ".."), "{path}: {error}"
// (the folder or the entry is not there), "{path} is a folder", or the gate's refusal.
Result<WritableEntryPath> ensure_loose_entry(PathGate& gate, Shell& shell, const UserPath& path);

}  // namespace torvane
