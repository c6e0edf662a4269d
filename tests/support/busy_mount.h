// A share's client as the tests stand it in (support/busy_fs.cc), mounted over a scratch
// backing folder and unmounted when the test ends.
#pragma once

#include <filesystem>
#include <string>

#include "support/fuse_mount.h"
#include "support/temp_dir.h"

namespace torvane::testing {

// A share's client as the tests stand it in: the files of a backing folder, through a FUSE file
// system that refuses to rename or remove a file while it is open (EBUSY) and knows no
// RENAME_NOREPLACE, as an SMB client does.
class BusyMount {
 public:
  BusyMount() {
    std::filesystem::create_directories(scratch_ / "backing");
    const std::filesystem::path point = scratch_ / "mnt";
    mount_.start("busy_fs", {TORVANE_BUSY_FS, (scratch_ / "backing").string(), point.string()}, point);
  }

  const std::string& skip_reason() const { return mount_.skip_reason(); }
  const std::filesystem::path& path() const { return mount_.path(); }

 private:
  TempDir scratch_;
  FuseMount mount_;
};

}  // namespace torvane::testing
