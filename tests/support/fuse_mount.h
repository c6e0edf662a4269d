// A FUSE file system of a test's own, its driver run in the foreground as the test's child and
// ended (the mount detached if it stays) when the test ends. Where the machine cannot mount it
// (no /dev/fuse, no right to mount, the driver missing), `skip_reason` says why and the test
// skips.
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
#include <vector>

#include "support/driver.h"

namespace torvane::testing {

class FuseMount {
 public:
  FuseMount() = default;
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  // Runs `argv` (the driver and its arguments, which name `mount` as the mount point) and waits
  // until `mount` shows a FUSE file system; `name` is how a skip names the driver.
  void start(const std::string& name, const std::vector<std::string>& argv, const std::filesystem::path& mount) {
    mount_ = mount;
    std::filesystem::create_directories(mount_);
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      skip_ = "no usable /dev/fuse on this machine";
      return;
    }
    driver_ = ::fork();
    if (driver_ == 0) {
      // The driver ends with the test process, whatever way that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (driver_ < 0) {
      skip_ = "cannot start " + name;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (mounted()) return;
      int status = 0;
      if (::waitpid(driver_, &status, WNOHANG) == driver_) {
        driver_ = -1;
        skip_ = WIFEXITED(status) && WEXITSTATUS(status) == 127
                    ? name + " is not installed"
                    : name + " could not mount (no right to mount FUSE file systems here)";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    skip_ = name + " did not mount in time";
  }

  ~FuseMount() {
    if (driver_ <= 0) return;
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

  // Empty when mounted.
  const std::string& skip_reason() const { return skip_; }
  void skip(std::string reason) { skip_ = std::move(reason); }
  const std::filesystem::path& path() const { return mount_; }

 private:
  bool mounted() const {
    struct statfs info{};
    constexpr unsigned long kFuseMagic = 0x65735546;
    return ::statfs(mount_.c_str(), &info) == 0 && static_cast<unsigned long>(info.f_type) == kFuseMagic;
  }

  std::filesystem::path mount_;
  pid_t driver_ = -1;
  std::string skip_;
};

}  // namespace torvane::testing
