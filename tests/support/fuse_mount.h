// File systems of a test's own under FUSE, each driver run in the foreground as the test's child
// and its mount ended with the test: FAT (fusefat on an image made by mkfs.vfat), exFAT
// (exfat-fuse on a loop device over an image made by mkfs.exfat) and sshfs (over OpenSSH's own
// SFTP server, spoken to through a pipe, so no sshd is needed). None passes on RENAME_NOREPLACE;
// FAT and exFAT keep no owners, permission bits or hard links, and sshfs numbers each name
// anew. Where the machine cannot mount one (no /dev/fuse, no right to mount, no loop device, the
// tools missing), `skip_reason` says why and the test skips.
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

#include "support/command_output.h"
#include "support/driver.h"
#include "support/temp_dir.h"

namespace torvane::testing {

// The tools that make and mount images live in sbin, which a plain user's PATH may lack.
inline const std::string kSbinPath = "PATH=\"$PATH:/usr/sbin:/sbin\" ";

class FuseMount {
 public:
  virtual ~FuseMount() { unmount(); }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  // Empty when mounted.
  const std::string& skip_reason() const { return skip_; }
  const std::filesystem::path& path() const { return mount_; }
  // A scratch folder beside the mount, on the test's own file system.
  std::filesystem::path outside() const { return scratch_.path(); }

 protected:
  FuseMount() {
    mount_ = scratch_ / "mnt";
    std::filesystem::create_directories(mount_);
    if (::access("/dev/fuse", R_OK | W_OK) != 0) skip_ = "no usable /dev/fuse on this machine";
  }

  // An image file of `megabytes` made by `mkfs` (a command line that takes the image's path
  // last); false, with the reason set, when it cannot be made.
  bool make_image(const std::filesystem::path& image, int megabytes, const std::string& mkfs) {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, off_t{megabytes} << 20) != 0) {
      if (fd >= 0) ::close(fd);
      skip_ = "cannot make the image file";
      return false;
    }
    ::close(fd);
    const std::string make = kSbinPath + mkfs + " " + shell_quote(image.string()) + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      skip_ = mkfs + " is missing or failed";
      return false;
    }
    return true;
  }

  // Starts the driver `argv` (which must stay in the foreground) and waits for its mount.
  void start(const std::vector<std::string>& argv) {
    if (!skip_.empty()) return;
    driver_ = ::fork();
    if (driver_ == 0) {
      // The driver ends with the test process, whatever way that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> raw;
      for (const auto& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
      raw.push_back(nullptr);
      ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", 1);
      ::execvp(raw[0], raw.data());
      ::_exit(127);
    }
    if (driver_ < 0) {
      skip_ = "cannot start " + argv[0];
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (mounted()) return;
      int status = 0;
      if (::waitpid(driver_, &status, WNOHANG) == driver_) {
        driver_ = -1;
        skip_ = WIFEXITED(status) && WEXITSTATUS(status) == 127
                    ? argv[0] + " is not installed"
                    : argv[0] + " could not mount (no right to mount FUSE file systems here)";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    skip_ = argv[0] + " did not mount in time";
  }

  // On SIGTERM a driver unmounts and ends; one that does not is ended and its mount detached.
  void unmount() {
    if (driver_ <= 0) return;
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
    driver_ = -1;
    if (mounted()) {
      const std::string detach = "umount -l " + shell_quote(mount_.string()) + " >/dev/null 2>&1";
      (void)!std::system(detach.c_str());
    }
  }

  TempDir scratch_;
  std::string skip_;

 private:
  bool mounted() const {
    struct statfs info{};
    constexpr unsigned long kFuseMagic = 0x65735546;
    return ::statfs(mount_.c_str(), &info) == 0 && static_cast<unsigned long>(info.f_type) == kFuseMagic;
  }

  std::filesystem::path mount_;
  pid_t driver_ = -1;
};

// FAT, as on a USB stick.
class FatMount : public FuseMount {
 public:
  FatMount() {
    const auto image = scratch_ / "fat.img";
    if (skip_.empty() && make_image(image, 32, "mkfs.vfat -n TORVANE")) start({"fusefat", "-f", "-o", "rw+", image, path()});
  }
};

// exFAT, as on a camera's card, mounted with `options` (such as "umask=0", where every entry
// shows mode 0777 and chmod changes nothing).
class ExfatMount : public FuseMount {
 public:
  explicit ExfatMount(const std::string& options = "") {
    const auto image = scratch_ / "exfat.img";
    if (!skip_.empty() || !make_image(image, 32, "mkfs.exfat")) return;
    // exfat-fuse mounts only a block device.
    const auto loop = run_command(kSbinPath + "losetup -f --show " + shell_quote(image.string()) + " 2>/dev/null");
    if (loop.status != 0 || loop.out.empty()) {
      skip_ = "no loop device for the exFAT image (losetup refused)";
      return;
    }
    loop_ = loop.out.substr(0, loop.out.find('\n'));
    std::vector<std::string> argv = {"mount.exfat-fuse", "-d"};
    if (!options.empty()) argv.insert(argv.end(), {"-o", options});
    argv.insert(argv.end(), {loop_, path()});
    start(argv);
  }
  ~ExfatMount() override {
    unmount();
    // The loop device goes once its mount has.
    if (!loop_.empty()) (void)!std::system((kSbinPath + "losetup -d " + shell_quote(loop_) + " >/dev/null 2>&1").c_str());
  }

 private:
  std::string loop_;
};

// sshfs over a folder of the test's own, which `server()` shows as the server keeps it.
class SshfsMount : public FuseMount {
 public:
  SshfsMount() {
    std::filesystem::create_directories(server());
    const auto speaker = scratch_ / "sftp.sh";
    write_file(speaker, "#!/bin/sh\nexec /usr/lib/openssh/sftp-server\n");
    std::filesystem::permissions(speaker, std::filesystem::perms::owner_all);
    if (::access("/usr/lib/openssh/sftp-server", X_OK) != 0) {
      if (skip_.empty()) skip_ = "no OpenSSH SFTP server (openssh-server) on this machine";
      return;
    }
    start({"sshfs", "-f", "-o", "ssh_command=" + speaker.string(), "localhost:" + server().string(), path()});
  }
  std::filesystem::path server() const { return scratch_ / "server"; }
};

}  // namespace torvane::testing
