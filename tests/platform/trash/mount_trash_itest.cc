// The trash of the mounts users keep documents on, checked against the disk: an overlay (live
// systems, containers), which shows its lower layer's device number for the files of that
// layer, and sshfs, which shows a second name of a file under a number of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/home_folder.h"
#include "platform/trash/trash.h"
#include "support/fuse_mount.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

// An overlay over a read-only lower layer of its own (a tmpfs, so its device differs from the
// upper layer's), laid out by `lay_out` before it is made read-only; unmounted at the end.
class OverlayMount {
 public:
  template <typename LayOut>
  explicit OverlayMount(LayOut lay_out) {
    for (const char* part : {"lower", "upper", "work", "merged"}) fs::create_directories(scratch_ / part);
    if (::mount("tmpfs", lower().c_str(), "tmpfs", 0, "size=4m") != 0) {
      skip_ = std::string("the kernel refuses a tmpfs for the lower layer: ") + std::strerror(errno);
      return;
    }
    lower_mounted_ = true;
    lay_out(lower());
    if (::mount(nullptr, lower().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      skip_ = std::string("the kernel refuses to make the lower layer read-only: ") + std::strerror(errno);
      return;
    }
    // xino=off: the lower layer's files keep its device number, as on most systems where the
    // layers lie on different file systems.
    const std::string options = "lowerdir=" + lower().string() + ",upperdir=" + (scratch_ / "upper").string() +
                                ",workdir=" + (scratch_ / "work").string() + ",xino=off";
    if (::mount("overlay", path().c_str(), "overlay", 0, options.c_str()) != 0) {
      skip_ = std::string("the kernel refuses an overlay mount: ") + std::strerror(errno);
      return;
    }
    merged_mounted_ = true;
  }
  ~OverlayMount() {
    if (merged_mounted_) ::umount2(path().c_str(), MNT_DETACH);
    if (lower_mounted_) ::umount2(lower().c_str(), MNT_DETACH);
  }
  OverlayMount(const OverlayMount&) = delete;
  OverlayMount& operator=(const OverlayMount&) = delete;

  const std::string& skip_reason() const { return skip_; }
  fs::path path() const { return scratch_ / "merged"; }
  fs::path outside() const { return scratch_ / "outside"; }

 private:
  fs::path lower() const { return scratch_ / "lower"; }

  TempDir scratch_;
  std::string skip_;
  bool lower_mounted_ = false;
  bool merged_mounted_ = false;
};

Result<void> trash_entry(const fs::path& path) {
  const int folder = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return fail_os(errno);
  auto trashed = move_to_trash_at(folder, path.filename().string(), HomeFolder::from_environment().data_home());
  ::close(folder);
  return trashed;
}

std::string info_path(const fs::path& info_file) {
  const std::string text = read_file(info_file);
  const auto start = text.find("Path=");
  if (start == std::string::npos) return "<no Path in " + text + ">";
  return text.substr(start + 5, text.find('\n', start) - start - 5);
}

// A file of the lower layer goes to the trash at the top of the overlay's mount, recorded
// relative to it; with the home on the overlay, a file there goes to the home trash.
TEST(MountTrash, AFileOfAnOverlaysLowerLayerGoesToTheTrashOfTheOverlaysMount) {
  OverlayMount overlay([](const fs::path& lower) {
    fs::create_directories(lower / "proj" / "tr");
    write_file(lower / "proj" / "tr" / "t.md", "lower");
    fs::create_directories(lower / "home" / "docs");
    fs::create_directories(lower / "home" / ".local" / "share");
    write_file(lower / "home" / "docs" / "h.md", "home");
  });
  if (!overlay.skip_reason().empty()) GTEST_SKIP() << overlay.skip_reason();
  const fs::path top = overlay.path();
  const std::string uid = std::to_string(::getuid());
  {
    // The home trash lies on another mount.
    fs::create_directories(overlay.outside());
    ScopedEnv data("XDG_DATA_HOME", (overlay.outside() / "data").string());
    const auto trashed = trash_entry(top / "proj" / "tr" / "t.md");
    EXPECT_EQ(trashed ? "" : trashed.error().message, "");
    EXPECT_FALSE(fs::exists(top / "proj" / "tr" / "t.md"));
    EXPECT_FALSE(fs::exists(top / "proj" / "tr" / (".Trash-" + uid))) << "a trash inside the entry's own folder";
    const fs::path trash = top / (".Trash-" + uid);
    EXPECT_EQ(read_file(trash / "files" / "t.md"), "lower");
    EXPECT_EQ(info_path(trash / "info" / "t.md.trashinfo"), "proj/tr/t.md");
  }
  {
    ScopedEnv data("XDG_DATA_HOME", (top / "home" / ".local" / "share").string());
    const auto trashed = trash_entry(top / "home" / "docs" / "h.md");
    EXPECT_EQ(trashed ? "" : trashed.error().message, "");
    EXPECT_FALSE(fs::exists(top / "home" / "docs" / "h.md"));
    EXPECT_FALSE(fs::exists(top / "home" / "docs" / (".Trash-" + uid))) << "a trash inside the entry's own folder";
    const fs::path trash = top / "home" / ".local" / "share" / "Trash";
    EXPECT_EQ(read_file(trash / "files" / "h.md"), "home");
    EXPECT_EQ(info_path(trash / "info" / "h.md.trashinfo"), (top / "home" / "docs" / "h.md").string());
  }
}

// Over sshfs the file leaves its folder for the trash of that mount: on the server it is gone
// from its folder and in the trash under one name, with its info file beside it.
TEST(MountTrash, AFileOverSshfsLeavesItsFolderForTheTrash) {
  SshfsMount sshfs;
  if (!sshfs.skip_reason().empty()) GTEST_SKIP() << sshfs.skip_reason();
  fs::create_directories(sshfs.outside() / "data");
  ScopedEnv data("XDG_DATA_HOME", (sshfs.outside() / "data").string());
  fs::create_directories(sshfs.path() / "proj");
  write_file(sshfs.path() / "proj" / "t_file.md", "trashed");

  const auto trashed = trash_entry(sshfs.path() / "proj" / "t_file.md");
  EXPECT_EQ(trashed ? "" : trashed.error().message, "");
  const fs::path server = sshfs.server();
  EXPECT_FALSE(fs::exists(server / "proj" / "t_file.md"));
  const fs::path trash = server / (".Trash-" + std::to_string(::getuid()));
  EXPECT_EQ(read_file(trash / "files" / "t_file.md"), "trashed");
  EXPECT_EQ(fs::hard_link_count(trash / "files" / "t_file.md"), 1u);
  EXPECT_EQ(info_path(trash / "info" / "t_file.md.trashinfo"), "proj/t_file.md");
}

}  // namespace
}  // namespace torvane::testing
