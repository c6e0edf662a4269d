// A scratch data folder for the notes tests: APPDATA points at it, and each test gets a notes
// lock of its own so no state carries over between tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cmd/notes/notes_state.h"
#include "support/blocked_writes.h"
#include "util/error.h"
#include "support/temp_dir.h"

namespace torvane::testing {

// The value of a result that must have succeeded.
template <class T>
T ok(Result<T> result) {
  EXPECT_TRUE(result) << result.error().message;
  return result ? std::move(*result) : T{};
}

class NotesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("APPDATA", root_.path().c_str(), 1);
    std::filesystem::create_directories(tabs());
  }
  void TearDown() override { ::unsetenv("APPDATA"); }

  std::filesystem::path data() const { return root_.path() / "torvane"; }
  std::filesystem::path tabs() const { return data() / "tabs"; }
  std::filesystem::path tab(const std::string& id) const { return tabs() / (id + ".json"); }
  std::filesystem::path index() const { return data() / "session_index.json"; }

  // The next atomic write in this process fails at its temporary file, leaving the target alone.
  void block_next_atomic_write(const std::filesystem::path& target) { block_atomic_write(target); }

  // Sets a file's last-write time `age` into the past.
  static void age_file(const std::filesystem::path& path, std::chrono::seconds age) {
    auto now = std::chrono::system_clock::now().time_since_epoch() - age;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = seconds.count();
    times[0].tv_nsec = times[1].tv_nsec =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count();
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  TempDir root_;
  NotesLock lock_{DataFolder(data())};
};

}  // namespace torvane::testing
