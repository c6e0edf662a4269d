// Saving over a user's file where the file system cannot keep its permission bits or owner
// (FAT and exFAT answer ENOSYS under FUSE, others EPERM or EOPNOTSUPP), shown on any machine by
// refusing those calls to the test's thread: what cannot be kept is passed over, and every other
// failure still fails the save, leaving the old content and no temp file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "util/entry_at.h"
#include "support/folder_names.h"
#include "support/refused_calls.h"
#include "support/temp_dir.h"

namespace torvane {
namespace {

using testing::names_in;
using testing::read_file;
using testing::Refusal;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

TEST(WriteFileAtomicAttributes, WhatTheFileSystemCannotKeepIsNotAFailedSave) {
  struct Case {
    const char* name;
    std::vector<Refusal> refusals;
    int failure;  // 0: both saves succeed; else the errno the saves fail with
  };
  const Case cases[] = {
      {"FUSE FAT: no chmod, no chown", {{SYS_fchmod, 0, 0, ENOSYS}, {SYS_fchown, 0, 0, ENOSYS}}, 0},
      {"chmod not permitted", {{SYS_fchmod, 0, 0, EPERM}}, 0},
      {"chmod not supported", {{SYS_fchmod, 0, 0, EOPNOTSUPP}}, 0},
      {"chmod and chown not supported", {{SYS_fchmod, 0, 0, EOPNOTSUPP}, {SYS_fchown, 0, 0, EOPNOTSUPP}}, 0},
      {"chmod failing otherwise", {{SYS_fchmod, 0, 0, EIO}}, EIO},
      {"flush failing where chmod is refused", {{SYS_fchmod, 0, 0, ENOSYS}, {SYS_fsync, 0, 0, EIO}}, EIO},
      {"rename failing where chmod is refused", {{SYS_fchmod, 0, 0, ENOSYS}, {SYS_rename, 0, 0, EROFS},
                                                 {SYS_renameat, 0, 0, EROFS}, {SYS_renameat2, 0, 0, EROFS}}, EROFS},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path target = dir / "over.md";
    write_file(target, "old text");
    ::chmod(target.c_str(), 0640);
    std::vector<Result<void>> saves;
    ASSERT_TRUE(testing::with_refused_calls(c.refusals, [&] {
      saves.push_back(write_file_atomic(target, "new text", WriteMode::KeepAttributes));
      saves.push_back(write_file_atomic(target, "newer text", WriteMode::KeepAttributes));
    })) << c.name;
    for (const auto& saved : saves) {
      if (c.failure == 0) {
        EXPECT_TRUE(saved) << c.name << ": " << saved.error().message;
      } else {
        ASSERT_FALSE(saved) << c.name;
        EXPECT_EQ(saved.error().os_code, c.failure) << c.name;
      }
    }
    EXPECT_EQ(read_file(target), c.failure == 0 ? "newer text" : "old text") << c.name;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"over.md"}) << c.name;
  }
}

}  // namespace
}  // namespace torvane
