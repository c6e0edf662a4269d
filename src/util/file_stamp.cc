/*
 * Reduces a stat result to a comparable value and judges by the wall clock whether its times lie
 * far enough back.
 */
#include "util/file_stamp.h"

#include <sys/stat.h>

namespace torvane {

FileStamp file_stamp(const struct stat& status) {
  return FileStamp{
      .device = static_cast<std::uint64_t>(status.st_dev),
      .inode = static_cast<std::uint64_t>(status.st_ino),
      .size = static_cast<std::int64_t>(status.st_size),
      .mtime = wall_time_of(status.st_mtim),
      .ctime = wall_time_of(status.st_ctim),
      .mode = static_cast<std::uint32_t>(status.st_mode),
      .owner = static_cast<std::uint32_t>(status.st_uid),
  };
}

bool stamp_settled(const FileStamp& stamp) {
  // With the clock at 10.0 s the horizon is 9.0: 8.9 counts as settled, 9.0 or later does not.
  const WallTime horizon = wall_now().plus_seconds(-1);
  return stamp.mtime < horizon && stamp.ctime < horizon;
}

}  // namespace torvane
