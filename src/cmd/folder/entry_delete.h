// Deleting inside a linked folder: describing the entry first, then moving it to the trash, or
// deleting it permanently once the user has confirmed.
#pragma once

#include <string>

#include "cmd/folder/linked_root.h"
#include "lib/access/path_grants.h"
#include "platform/shell/shell.h"
#include "util/error.h"

namespace torvane {

// The confirmation for one entry, with the count sentence for a folder.
std::string permanent_delete_text(const EntryInfo& info);

Result<EntryInfo> folder_entry_info(PathGate& gate, Shell& shell, const UserPath& root, const Names& rel);
// True when the entry went, false when the user declined the confirmation.
Result<bool> folder_delete(PathGate& gate, Shell& shell, const UserPath& root, const Names& rel, bool permanent);

}  // namespace torvane
