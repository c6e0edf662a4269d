#include "util/file_stamp.h"

#include <sys/stat.h>
#include <time.h>

namespace torvane {
namespace {

constexpr std::int64_t kNs = 1'000'000'000;

std::int64_t nanoseconds(const timespec& time) { return static_cast<std::int64_t>(time.tv_sec) * kNs + time.tv_nsec; }

}  // namespace

FileStamp file_stamp(const struct stat& status) {
  return FileStamp{
      .device = static_cast<std::uint64_t>(status.st_dev),
      .inode = static_cast<std::uint64_t>(status.st_ino),
      .size = static_cast<std::int64_t>(status.st_size),
      .mtime_ns = nanoseconds(status.st_mtim),
      .ctime_ns = nanoseconds(status.st_ctim),
      .mode = static_cast<std::uint32_t>(status.st_mode),
      .owner = static_cast<std::uint32_t>(status.st_uid),
  };
}

bool stamp_settled(const FileStamp& stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t horizon = nanoseconds(now) - kNs;
  return stamp.mtime_ns < horizon && stamp.ctime_ns < horizon;
}

}  // namespace torvane
