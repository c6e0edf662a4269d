#include "util/fd_write.h"

#include <unistd.h>

#include <cerrno>

#include "util/io_faults.h"

namespace torvane {

Result<void> write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = io_fault_now(IoStep::Write) ? -1 : ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    // Nothing taken of a non-empty buffer would repeat for ever.
    if (wrote == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

}  // namespace torvane
