// The entry of every test program. Before any test runs, HOME and the XDG base folders point
// into a scratch folder of this process's own (CTest runs each test in a process of its own), so
// nothing a test or a program it starts writes through them reaches the real home: the web
// view's cache, the data folder when APPDATA is unset, an ssh client's files. Tests that need
// one of them to point somewhere else set it themselves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/temp_dir.h"

int main(int argc, char** argv) {
  const torvane::testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
