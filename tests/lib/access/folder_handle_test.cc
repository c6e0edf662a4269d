/*
 * Checks, on a real folder tree with links in it, that an open stays where a checked path or an
 * open folder handle leads. Tests get a checked path from the gate, open it or something beneath
 * it, and then look at the error, or at the bytes read, to tell the inside file from the outside
 * one. Two of them swap a folder for a link between the check and a later use. The static
 * assertions settle at compile time what each path type may be handed to.
 */
#include "lib/access/folder_handle.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <concepts>
#include <type_traits>
#include <utility>
#include <filesystem>
#include <string>

#include "lib/access/checked_path_fixture.h"
#include "support/refused_calls.h"
#include "support/temp_dir.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

// What a checked path may be handed to, decided by its type.
template <typename P>
concept OpensAnEntryToWrite = requires(const P& path) {
  { open_checked_entry(path) } -> std::same_as<Result<WritableEntry>>;
};
template <typename P>
concept OpensAnEntryToRemove = requires(const P& path, PathGate& gate, Shell& shell) {
  gate.ensure_writable_entry(shell, path, std::string_view{});
};
// Either accessor is enough to make this true, so its negation below demands that both are
// missing.
template <typename P>
concept ShowsItsRawText = requires(const P& path) { path.path(); } || requires(const P& path) { path.native(); };

// open_checked_entry takes a ReadablePath as well, as a later test does, so the first concept asks
// for the exact result type and not just for a call that compiles.
static_assert(!OpensAnEntryToWrite<ReadablePath> && OpensAnEntryToWrite<WritablePath>);
static_assert(!OpensAnEntryToRemove<ReadablePath> && OpensAnEntryToRemove<WritablePath>);
static_assert(!ShowsItsRawText<ReadablePath> && !ShowsItsRawText<WritablePath>);
static_assert(std::is_same_v<decltype(std::declval<PathGate&>().ensure_writable(std::declval<Shell&>(), "")),
                             Result<WritablePath>>);
static_assert(std::is_same_v<decltype(std::declval<PathGate&>().ensure_readable(std::declval<Shell&>(), "")),
                             Result<ReadablePath>>);

// base/root/{real/f.txt, alt -> ../outside, up -> .., self -> real}, base/outside/f.txt.
class FolderHandleTest : public ::testing::Test {
 protected:
  FolderHandleTest() {
    fs::create_directories(root() / "real");
    fs::create_directories(outside());
    write_file(root() / "real" / "f.txt", "inside");
    write_file(outside() / "f.txt", "outside");
    fs::create_directory_symlink(outside(), root() / "alt");
    fs::create_directory_symlink("..", root() / "up");
    fs::create_directory_symlink("real", root() / "self");
  }
  // Canonical, so that expected paths still match when the temporary folder is itself reached
  // through a link.
  fs::path base() const { return fs::canonical(scratch_.path()); }
  fs::path root() const { return base() / "root"; }
  fs::path outside() const { return base() / "outside"; }

  TempDir scratch_;
};

TEST_F(FolderHandleTest, OpeningBeneathFollowsNoLinkAndNeverClimbs) {
  auto root_handle = open_folder_handle(checked(root()));
  ASSERT_TRUE(root_handle);
  EXPECT_EQ(root_handle->path, root());
  struct Case {
    const char* rel;
    int error;  // 0: opens
  };
  // A link is refused even where it stays inside, as "self" does, or is the last name, as "alt"
  // is. "up/outside" fails with ELOOP because the link is met before any climbing, whereas a plain
  // ".." gives EXDEV. An empty path and "." both open the folder itself.
  const Case cases[] = {
      {"real/f.txt", 0}, {"", 0},           {".", 0},         {"alt/f.txt", ELOOP},
      {"alt", ELOOP},    {"self/f.txt", ELOOP}, {"../outside", EXDEV}, {"up/outside", ELOOP},
      {"missing", ENOENT},
  };
  for (const auto& c : cases) {
    errno = 0;
    UniqueFd opened(open_beneath(root_handle->fd.fd(), c.rel, O_RDONLY));
    if (c.error == 0) {
      EXPECT_TRUE(opened) << c.rel << ": " << errno;
    } else {
      EXPECT_FALSE(opened) << c.rel;
      EXPECT_EQ(errno, c.error) << c.rel;
    }
  }
}

TEST_F(FolderHandleTest, ResolvingBeneathKeepsLinksInsideAndRefusesLinksOut) {
  auto root_handle = open_folder_handle(checked(root()));
  ASSERT_TRUE(root_handle);
  auto self = open_resolved_beneath(*root_handle, "self");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->path, root() / "real");
  struct stat info{};
  ASSERT_EQ(::fstatat(self->fd.fd(), "f.txt", &info, 0), 0);

  // outside/f.txt exists, so "alt/f.txt" is refused for where it leads and not for being missing.
  for (const char* rel : {"alt", "alt/f.txt", "up", "up/outside"}) {
    auto out = open_resolved_beneath(*root_handle, rel);
    ASSERT_FALSE(out) << rel;
    EXPECT_TRUE(out.error().is(BeneathFailure::Outside)) << rel;
  }
  auto missing = open_resolved_beneath(*root_handle, "real/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(BeneathFailure::Unresolved));
  EXPECT_EQ(missing.error().os_code, ENOENT);
}

TEST_F(FolderHandleTest, AHandleKeepsItsFolderWhenTheNameIsSwappedForALink) {
  auto real = open_folder_handle(checked(root() / "real"));
  ASSERT_TRUE(real);
  // The exchange swaps both names in one step, so there is no moment at which "real" is absent.
  ASSERT_EQ(::renameat2(AT_FDCWD, (root() / "real").c_str(), AT_FDCWD, (root() / "alt").c_str(), RENAME_EXCHANGE), 0);
  // The name "real" is now the link to the outside; the handle still holds the folder itself.
  struct stat info{};
  ASSERT_EQ(::fstatat(real->fd.fd(), "f.txt", &info, 0), 0);
  UniqueFd file(::openat(real->fd.fd(), "f.txt", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  char bytes[16] = {};
  // Six bytes is the length of "inside"; the outside file would give seven.
  ASSERT_EQ(::read(file.get(), bytes, sizeof bytes), 6);
  EXPECT_EQ(std::string(bytes, 6), "inside");
}

TEST_F(FolderHandleTest, ACheckedPathThatGainedALinkIsNotOpened) {
  const ReadablePath file = checked(root() / "real" / "f.txt");
  const ReadablePath folder = checked(root() / "real");
  // Both open before the swap, so the refusals after it come from the link alone. The outside
  // folder has an f.txt too, so an open that followed the link would succeed.
  ASSERT_TRUE(open_checked(file, O_RDONLY));
  ASSERT_TRUE(open_folder_handle(folder));
  ASSERT_EQ(::renameat2(AT_FDCWD, (root() / "real").c_str(), AT_FDCWD, (root() / "alt").c_str(), RENAME_EXCHANGE), 0);
  auto opened = open_checked(file, O_RDONLY);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().os_code, ELOOP);
  auto entry = open_checked_entry(file);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().os_code, ELOOP);
  auto handle = open_folder_handle(folder);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().os_code, ELOOP);
}

TEST_F(FolderHandleTest, APathCheckedForReadingIsNeverOpenedToWrite) {
  const ReadablePath file = checked(root() / "real" / "f.txt");
  // O_RDONLY joined with O_TRUNC, O_CREAT or O_APPEND is refused as well, so the check cannot rest
  // on the access mode alone.
  for (const int flags : {O_WRONLY, O_RDWR, O_RDONLY | O_TRUNC, O_RDONLY | O_CREAT, O_RDONLY | O_APPEND}) {
    auto opened = open_checked(file, flags);
    ASSERT_FALSE(opened) << flags;
    EXPECT_EQ(opened.error().os_code, EPERM) << flags;
  }
  // An O_TRUNC that got through would have left the file empty.
  EXPECT_EQ(read_file(root() / "real" / "f.txt"), "inside");
  EXPECT_EQ(file.display(), (root() / "real" / "f.txt").string());
}

TEST_F(FolderHandleTest, AWalkThatRacedARenameIsWalkedAgainAFewTimes) {
  // The kernel answers EAGAIN when a rename ran during a walk it keeps beneath a folder.
  const UniqueFd base(::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(base);
  struct Case {
    int raced;  // walks answered EAGAIN before the kernel is let through
    bool opens;
  };
  // Three EAGAINs must be outlasted, while 1,000 are more than the open may sit through, so its
  // limit lies somewhere between.
  const Case cases[] = {{0, true}, {3, true}, {1'000, false}};
  for (const auto& c : cases) {
    int fd = -1;
    int error = 0;
    ASSERT_TRUE(with_answered_calls(
        SYS_openat2, [&](int call) { return call < c.raced ? EAGAIN : 0; },
        [&] {
          fd = open_beneath(base.get(), "real/f.txt", O_RDONLY);
          // Saved at once, because later calls may overwrite errno.
          error = errno;
        }));
    const UniqueFd opened(fd);
    EXPECT_EQ(static_cast<bool>(opened), c.opens) << c.raced;
    // A walk that never settles ends rather than holding its caller.
    if (!c.opens) {
      EXPECT_EQ(error, EAGAIN) << c.raced;
    }
  }
}

}  // namespace
}  // namespace torvane::testing
