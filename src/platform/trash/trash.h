// The desktop recycle bin (FreeDesktop trash, through GIO). A link is trashed as the link.
#pragma once

#include <filesystem>

#include "util/error.h"

namespace torvane {

// Moves the entry to the trash of its file system; the error is the trash facility's own text.
Result<void> move_to_trash(const std::filesystem::path& path);

}  // namespace torvane
