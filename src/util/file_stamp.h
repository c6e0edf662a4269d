// What stat says of a file, for telling whether it changed since it was last read or written.
#pragma once

#include <cstdint>

#include "util/wall_clock.h"

struct stat;

namespace torvane {

// A file replaced, rewritten, touched, moved, or given another owner or mode since has another
// stamp; the mode and owner count, as readers judge them, should a change fall within one tick.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  WallTime mtime;
  WallTime ctime;
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp file_stamp(const struct stat& status);

// Whether the file had not changed for a second by the wall clock now: a later change then
// shows in its stamp, which it may not within the same tick of the file system's clock (two
// writes of the same size).
bool stamp_settled(const FileStamp& stamp);

}  // namespace torvane
