// A FAT file system of a test's own, as on a USB stick: an image made by mkfs.vfat and mounted
// by the FUSE FAT driver (fusefat, run in the foreground as the test's child), unmounted when the
// test ends. FAT keeps no owners, permission bits or hard links, and FUSE passes on no
// RENAME_NOREPLACE. Where the machine cannot mount it (no /dev/fuse, no right to mount, the tools
// missing), `skip_reason` says why and the test skips.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/driver.h"
#include "support/temp_dir.h"

namespace torvane::testing {

class FatMount {
 public:
  FatMount() {
    image_ = scratch_ / "fat.img";
    mount_ = scratch_ / "mnt";
    std::filesystem::create_directories(mount_);
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      skip_ = "no usable /dev/fuse on this machine";
      return;
    }
    {
      const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, 32 << 20) != 0) {
        if (fd >= 0) ::close(fd);
        skip_ = "cannot make the image file";
        return;
      }
      ::close(fd);
    }
    const std::string make = "PATH=\"$PATH:/usr/sbin:/sbin\" mkfs.vfat -n TORVANE " + shell_quote(image_.string()) +
                             " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      skip_ = "mkfs.vfat (dosfstools) is missing or failed";
      return;
    }
    driver_ = ::fork();
    if (driver_ == 0) {
      // The driver ends with the test process, whatever way that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("fusefat", "fusefat", "-f", "-o", "rw+", image_.c_str(), mount_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (driver_ < 0) {
      skip_ = "cannot start fusefat";
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (mounted()) return;
      int status = 0;
      if (::waitpid(driver_, &status, WNOHANG) == driver_) {
        driver_ = -1;
        skip_ = WIFEXITED(status) && WEXITSTATUS(status) == 127
                    ? "fusefat is not installed"
                    : "fusefat could not mount the image (no right to mount FUSE file systems here)";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    skip_ = "fusefat did not mount the image in time";
  }

  ~FatMount() {
    if (driver_ > 0) {
      // On SIGTERM the driver unmounts and ends; a driver that does not is ended and its mount
      // detached.
      ::kill(driver_, SIGTERM);
      int status = 0;
      bool ended = false;
      for (int i = 0; i < 250 && !ended; ++i) {
        ended = ::waitpid(driver_, &status, WNOHANG) == driver_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!ended) {
        ::kill(driver_, SIGKILL);
        ::waitpid(driver_, &status, 0);
      }
      if (mounted()) {
        const std::string detach = "umount -l " + shell_quote(mount_.string()) + " >/dev/null 2>&1";
        (void)!std::system(detach.c_str());
      }
    }
  }

  FatMount(const FatMount&) = delete;
  FatMount& operator=(const FatMount&) = delete;

  // Empty when mounted.
  const std::string& skip_reason() const { return skip_; }
  const std::filesystem::path& path() const { return mount_; }
  // A scratch folder beside the mount, on the test's own file system.
  std::filesystem::path outside() const { return scratch_.path(); }

 private:
  bool mounted() const {
    struct statfs info{};
    constexpr unsigned long kFuseMagic = 0x65735546;
    return ::statfs(mount_.c_str(), &info) == 0 && static_cast<unsigned long>(info.f_type) == kFuseMagic;
  }

  TempDir scratch_;
  std::filesystem::path image_;
  std::filesystem::path mount_;
  pid_t driver_ = -1;
  std::string skip_;
};

}  // namespace torvane::testing
