// Small file helpers for the data files kept by the folder layer, the categories and the
// per-file notes: making the data folder, and keeping a broken file instead of overwriting it.
#pragma once

#include <filesystem>

#include "util/error.h"

namespace torvane {

// Creates `dir` and its missing parents, each new folder owner-only (0700); an existing folder
// is fine. The error is the system's text alone.
Result<void> create_data_folder(const std::filesystem::path& dir);

// Renames `file` to "{file}.bad-{unix time}" (with "-{n}" added when that name is taken) so a
// file that exists but cannot be read is kept for the user rather than replaced. A file that
// is already gone is fine.
Result<void> set_aside_unreadable_file(const std::filesystem::path& file);

}  // namespace torvane
