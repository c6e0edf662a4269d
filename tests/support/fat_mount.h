// A FAT file system of a test's own, as on a USB stick: an image made by mkfs.vfat and mounted
// by the FUSE FAT driver (fusefat), unmounted when the test ends. FAT keeps no owners,
// permission bits or hard links, and FUSE passes on no RENAME_NOREPLACE. Where the machine
// cannot mount it (no /dev/fuse, no right to mount, the tools missing), `skip_reason` says why
// and the test skips.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/driver.h"
#include "support/fuse_mount.h"
#include "support/temp_dir.h"

namespace torvane::testing {

class FatMount {
 public:
  FatMount() {
    const std::filesystem::path image = scratch_ / "fat.img";
    {
      const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, 32 << 20) != 0) {
        if (fd >= 0) ::close(fd);
        mount_.skip("cannot make the image file");
        return;
      }
      ::close(fd);
    }
    const std::string make = "PATH=\"$PATH:/usr/sbin:/sbin\" mkfs.vfat -n TORVANE " + shell_quote(image.string()) +
                             " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      mount_.skip("mkfs.vfat (dosfstools) is missing or failed");
      return;
    }
    const std::filesystem::path point = scratch_ / "mnt";
    mount_.start("fusefat", {"fusefat", "-f", "-o", "rw+", image.string(), point.string()}, point);
  }

  // Empty when mounted.
  const std::string& skip_reason() const { return mount_.skip_reason(); }
  const std::filesystem::path& path() const { return mount_.path(); }
  // A scratch folder beside the mount, on the test's own file system.
  std::filesystem::path outside() const { return scratch_.path(); }

 private:
  TempDir scratch_;
  FuseMount mount_;
};

}  // namespace torvane::testing
