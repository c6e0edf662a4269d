// The one way every data file and every saved document is written: a hidden temporary file
// beside the target, owner-only while it is written, flushed and closed, then renamed over it
// and the folder synced, so the target holds either the old or the whole new content, and the
// new one for good once the write answers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace torvane {

enum class WriteMode {
  Private,         // the data folder's files, which hold the user's notes, settings and secrets:
                   // owner-only (0600); a looser file written before is replaced by an owner-only one
  KeepAttributes,  // the user's own files: permission bits (and owner where allowed) carry over
};

// Process-wide; each write takes a distinct value, so concurrent writers never share a temp file.
inline std::atomic<std::uint64_t> TEMP_FILE_COUNTER{0};

// The most bytes of one name in a folder (Linux file systems).
inline constexpr std::size_t kMaxNameBytes = 255;

// How many temp names one write tries. A name can be taken by what an earlier run with the same
// process id left (ids repeat in containers and sandboxes), or by a same-id writer in another
// process id namespace sharing the folder: such a name is left alone and the next counter
// value taken.
inline constexpr int kTempNameAttempts = 16;

// ".{name}.tmp-{pid}-{counter}" in the target's folder; when that would pass kMaxNameBytes the
// name is cut (at a character boundary) so that it fits, which keeps the name hidden and the
// ".tmp-{pid}-{counter}" ending the start-up clean-up knows.
std::filesystem::path temp_file_path(const std::filesystem::path& target, pid_t pid,
                                     std::uint64_t counter);

// Removes the temp files that writers which no longer run left in `folder` and the folders
// below it (two levels): a killed save leaves one as large as the file. A writer holds a lock
// on its temp file while it writes it, so a file is left alone while it is locked; one whose
// process id names a running process other than this one is left alone as well, since an
// older writer may hold no lock. Answers how many went.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder);

// The target's final name is not resolved: a link there is replaced by the file. A user's file
// is written at a folder descriptor (below), so that the folder checked is the folder written.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               WriteMode mode);

// The same inside the open folder `folder_fd` (an O_PATH descriptor will do): the temp file is
// made, and renamed over `name`, relative to it. `name` is not resolved: a link there is
// replaced by the file, so a write lands in the folder that was opened. KeepAttributes keeps
// the bits of a regular file named `name`.
Result<void> write_file_atomic_at(int folder_fd, const std::string& name, std::string_view bytes,
                                  WriteMode mode);

// The same with the content made by `write` straight into the temp file, open for reading and
// writing at offset 0, so a large output is never held whole first. A failure of `write` is
// answered as it is, and the temp file goes.
using AtomicWriter = std::function<Result<void>(int fd)>;
Result<void> write_file_atomic_with_at(int folder_fd, const std::string& name, WriteMode mode,
                                       const AtomicWriter& write);

}  // namespace torvane
