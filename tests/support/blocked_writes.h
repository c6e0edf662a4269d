// A failing store for the tests of what a failed write leaves: folders take every temporary name
// that one atomic write of this process will try, so that write fails at its temporary file
// ("File exists") and leaves the target alone.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "util/temp_file.h"

namespace torvane::testing {

// The atomic write to `target` that comes `ahead` writes from now (0: the next one) fails; the
// writes before it find their names free.
inline void block_atomic_write(const std::filesystem::path& target, std::uint64_t ahead = 0) {
  const std::uint64_t first = TEMP_FILE_COUNTER.load() + ahead;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::filesystem::create_directories(temp_file_path(target, ::getpid(), first + attempt));
  }
}

}  // namespace torvane::testing
