// The race an attacker with write access to a granted folder can run: a second thread swaps a
// real folder and a link to a folder outside with RENAME_EXCHANGE in a tight loop, and a
// snapshot of the outside folder shows whether anything there was created, changed or removed.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace torvane::testing {

// Every entry below `top` (links as their targets' texts), with its content.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& top) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    const std::string key = std::filesystem::relative(entry.path(), top).string();
    if (entry.is_symlink()) {
      out[key] = "link:" + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[key] = "folder";
    } else {
      out[key] = read_file(entry.path());
    }
  }
  return out;
}

// Swaps `a` and `b` until stopped; counts the swaps so a test can tell that the race really ran.
class Swapper {
 public:
  Swapper(std::filesystem::path a, std::filesystem::path b)
      : a_(std::move(a)), b_(std::move(b)), thread_([this] { run(); }) {}
  ~Swapper() { stop(); }
  // Leaves the two names as they were at the start.
  long stop() {
    if (thread_.joinable()) {
      stopping_ = true;
      thread_.join();
      if (swaps_ % 2 != 0) exchange();
    }
    return swaps_;
  }

 private:
  bool exchange() { return ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0; }
  void run() {
    while (!stopping_) {
      if (exchange()) ++swaps_;
    }
  }
  std::filesystem::path a_, b_;
  std::atomic<bool> stopping_{false};
  long swaps_ = 0;
  std::thread thread_;
};

}  // namespace torvane::testing
