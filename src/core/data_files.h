// The data folder's own files: reading one whole, creating the folder, and moving a file that
// cannot be read out of the way before anything replaces it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/error.h"

namespace torvane {

// No data file comes near this; a larger one is refused rather than read into memory.
inline constexpr std::uint64_t kMaxDataFileBytes = std::uint64_t{1} << 30;

// The whole file; the error keeps the errno, so a missing file is os_code ENOENT. Only a
// regular file is read (never waiting on a FIFO): anything else is EINVAL, a folder EISDIR,
// a file over kMaxDataFileBytes EFBIG.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The whole file as UTF-8 text; the error says why when it is missing, unreadable or not UTF-8
// (callers that fall back to defaults need not tell these apart).
Result<std::string> read_data_file(const std::filesystem::path& path);

// Creates `dir` and its missing parents, each new folder 0700 (the data folder holds secrets);
// an existing folder is fine, also one that appeared meanwhile. When `dir` is the data folder
// or inside it, the folders from the data folder down to `dir` are made 0700 where they are
// looser. The error is the system's text.
Result<void> create_data_folder(const std::filesystem::path& dir);

// Renames `file` to "{file}.bad-{unix time}" (with "-N" added rather than replacing an earlier
// one, each may hold something the user wants back). A file already gone is no error.
Result<void> set_aside_unreadable_file(const std::filesystem::path& file);

}  // namespace torvane
