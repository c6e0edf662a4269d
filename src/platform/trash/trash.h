// The desktop recycle bin: the FreeDesktop trash, written by us from the descriptor of the
// folder that holds the entry, so the entry trashed is the one that was checked even when a link
// is swapped into its path meanwhile. A link is trashed as the link.
//
// The trash of the entry's mount: the home trash ({data home}/Trash: $XDG_DATA_HOME/Trash, else
// ~/.local/share/Trash, as the caller's home folder names it) when it lies on the same mount, else $topdir/.Trash/$uid (only when
// .Trash is a real folder with the sticky bit) or $topdir/.Trash-$uid. The entry goes to
// files/ under a free name, after its info/NAME.trashinfo has been made with O_EXCL, by a rename
// that never replaces (for a file on FAT, which has neither RENAME_NOREPLACE under FUSE nor hard
// links, the info file's claim keeps the name; a folder there that cannot be renamed over a
// claim is refused and stays), and answers success only once the disk shows the entry gone
// from its folder and in the trash; a move that fails takes back its info file and the trash folders
// it made. The recorded path is absolute in the home trash and relative to the top
// folder of the mount in a top folder's.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace torvane {

// Moves `name` of the open folder `parent_fd` to the trash. A file system kept in memory (tmpfs
// and the like) has no trash of its own: refused, so nothing vanishes at the next boot.
// `data_home` is where the home trash lies (its Trash folder); none or a relative one: no home
// trash.
Result<void> move_to_trash_at(int parent_fd, std::string_view name, const std::optional<std::filesystem::path>& data_home);

// The .trashinfo text for an entry recorded under `path` at `deletion_date` (local time,
// "YYYY-MM-DDThh:mm:ss"): bytes outside A-Z a-z 0-9 - . _ ~ / are percent-escaped.
std::string trash_info_text(std::string_view path, std::string_view deletion_date);

}  // namespace torvane
