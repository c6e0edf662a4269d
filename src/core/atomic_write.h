// The one way every data file and every saved document is written: a temporary file beside the
// target (anonymous while it is written, where the file system allows), owner-only, flushed,
// then renamed over the target under its temp name and the folder synced, so the target holds
// either the old or the whole new content, and the new one for good once the write answers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/temp_file.h"

namespace torvane {

enum class WriteMode {
  Private,         // the data folder's files, which hold the user's notes, settings and secrets:
                   // owner-only (0600); a looser file written before is replaced by an owner-only one
  KeepAttributes,  // the user's own files: permission bits (and owner where allowed) carry over
};

// Removes the temp files that writers which no longer run left in `folder` and the folders
// below it (two levels): a killed save leaves one as large as the file. A writer holds a lock
// on its temp file while it writes it, so a file is left alone while it is locked; one whose
// process id names a running process other than this one is left alone as well, since an
// older writer may hold no lock. Only names are read: a file is looked at only when its name
// is a temp's. Answers how many went.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder);
std::size_t remove_stale_temp_files_at(int folder_fd);

// The target's final name is not resolved: a link there is replaced by the file. A user's file
// is written at a folder descriptor (below), so that the folder checked is the folder written.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               WriteMode mode);

// The same inside the open folder `folder_fd` (an O_PATH descriptor will do): the temp file is
// made, and renamed over `name`, relative to it. `name` is not resolved: a link there is
// replaced by the file, so a write lands in the folder that was opened. KeepAttributes keeps
// the bits of a regular file named `name`, and first removes the temps that dead writers left
// beside it.
Result<void> write_file_atomic_at(int folder_fd, const std::string& name, std::string_view bytes,
                                  WriteMode mode);

// The same with the content made by `write` straight into the temp file, open for reading and
// writing at offset 0, so a large output is never held whole first. A failure of `write` is
// answered as it is, and the temp file goes.
using AtomicWriter = std::function<Result<void>(int fd)>;
Result<void> write_file_atomic_with_at(int folder_fd, const std::string& name, WriteMode mode,
                                       const AtomicWriter& write);

}  // namespace torvane
