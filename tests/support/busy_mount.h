// A share's client as the tests stand it in (support/busy_fs.cc): the files of a backing
// folder, through a FUSE file system that refuses to rename or remove a file while it is open
// (EBUSY) and knows no RENAME_NOREPLACE, as an SMB client does.
#pragma once

#include <filesystem>

#include "support/fuse_mount.h"

namespace torvane::testing {

class BusyMount : public FuseMount {
 public:
  BusyMount() {
    std::filesystem::create_directories(scratch_ / "backing");
    start({TORVANE_BUSY_FS, (scratch_ / "backing").string(), path().string()});
  }
};

}  // namespace torvane::testing
