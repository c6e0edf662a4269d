// Writing a whole buffer to a descriptor: a partial write goes on with the rest and an
// interrupted one is repeated; the first other failure is the system's error. Each write call
// is a step of the I/O fault seam (util/io_faults.h), so a test can fail any of them.
#pragma once

#include <string_view>

#include "util/error.h"

namespace torvane {

Result<void> write_whole(int fd, std::string_view bytes);

}  // namespace torvane
