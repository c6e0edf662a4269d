// Watching one folder, non-recursively, for changes. All watches of the process share one
// inotify instance and one reader thread: an instance per watch would run into the per-user
// instance limit (128 by default, shared with the whole desktop session).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "util/error.h"

namespace torvane {

enum class ChangeKind {
  Create,
  Modify,  // contents, attributes, and renames (reported under the old and the new name)
  Any,     // unspecified: events were lost and anything may have changed
  Access,
  Remove,
  Other,
};

struct ChangeReport {
  bool error = false;  // the watch itself failed (its folder went away, say)
  ChangeKind kind = ChangeKind::Other;
  std::vector<std::filesystem::path> paths;  // folder / name; empty for Any
};

using ChangeHandler = std::function<void(const ChangeReport&)>;

// A live watch. Dropping it stops the watch and releases the handler: at once, or as soon as
// the reader thread is done with a report it is delivering.
class DirWatch {
 public:
  DirWatch(int wd, std::uint64_t id) : wd_(wd), id_(id) {}
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

 private:
  int wd_;
  std::uint64_t id_;
};

// Starts watching `folder`; the handler runs on the reader thread. Errors are the system's
// text (no such folder, not a folder, no watches left).
Result<std::unique_ptr<DirWatch>> watch_directory(const std::filesystem::path& folder, ChangeHandler handler);

}  // namespace torvane
