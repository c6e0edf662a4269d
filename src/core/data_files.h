// The data folder's own files: reading one whole, creating the folder, and moving a file that
// cannot be read out of the way before anything replaces it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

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

// Whether the bytes of a data file read whole as what its store keeps there.
using DataFileCheck = std::function<bool(std::string_view bytes)>;

// The one way a store replaces one of its data files: owner-only, by the atomic write. A file
// already there that cannot be read, or whose bytes `reads` refuses (cut short, not UTF-8,
// another record), is first set aside as below, so no byte of it is lost to this write; when it
// cannot be moved, nothing is written. A missing file is simply made; a folder in its place is
// left alone (the write then fails on it). The old bytes are wiped once checked: a data file
// may hold a secret.
Result<void> replace_data_file(const std::filesystem::path& file, std::string_view bytes,
                               const DataFileCheck& reads);

// Removes the data file `file` the same way: one that `reads` refuses is set aside instead of
// removed. A missing file is no error.
Result<void> remove_data_file(const std::filesystem::path& file, const DataFileCheck& reads);

// Renames `file` to "{file}.bad-{unix time}" (with "-N" added rather than replacing an earlier
// one, each may hold something the user wants back). A file already gone is no error.
Result<void> set_aside_unreadable_file(const std::filesystem::path& file);

// Writes `bytes` as a new file under the name `set_aside_unreadable_file` would give `file`,
// never over an earlier one: a record of what `file` should have held, kept with the copies.
Result<void> keep_beside_data_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace torvane
