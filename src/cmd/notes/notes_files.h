// File access shared by the tab files and the session index, with the errno kept so callers
// can tell a missing file from a failed read.
#pragma once

#include <filesystem>
#include <string>

#include "util/error.h"

namespace torvane {

// The whole file. A missing file fails with os_code ENOENT.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Creates `dir` and its missing parents, each new folder 0700; an existing folder is fine. The
// error is the system's text alone.
Result<void> make_private_folders(const std::filesystem::path& dir);

}  // namespace torvane
