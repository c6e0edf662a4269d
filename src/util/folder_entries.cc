#include "util/folder_entries.h"

#include <fcntl.h>

#include "util/folder_walk.h"

namespace torvane {

Result<std::vector<StatedEntry>> list_with_status(int fd) {
  std::vector<StatedEntry> entries;
  TV_TRY(for_each_listed(fd, [&](const ListedEntry& listed) {
    StatedEntry entry{std::string(listed.name), {}};
    // The listing carries no size, so each entry needs one look of its own; it opens nothing.
    if (::fstatat(fd, entry.name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) == 0) entries.push_back(std::move(entry));
    return true;
  }));
  return entries;
}

}  // namespace torvane
