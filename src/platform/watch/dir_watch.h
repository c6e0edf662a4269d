// Watching one folder, non-recursively, for changes. The watches made through one notifier share
// one inotify instance, read on the I/O loop: an instance per watch would run into the per-user
// instance limit (128 by default, shared with the whole desktop session).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "util/error.h"
#include "platform/io/io_loop.h"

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

// The inotify instance and its subscriptions; shared by the reader and the live watches.
class Inotify;

// A live watch. Dropping it stops the watch and releases the handler: at once, or as soon as
// the loop is done with a report it is delivering.
class DirWatch {
 public:
  DirWatch(std::shared_ptr<Inotify> inotify, int wd, std::uint64_t id)
      : inotify_(std::move(inotify)), wd_(wd), id_(id) {}
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

 private:
  std::shared_ptr<Inotify> inotify_;
  int wd_;
  std::uint64_t id_;
};

// The instance the watches share, made at the first watch. Its end stops the reading; a watch
// that outlives it delivers nothing more.
class FolderNotifier {
 public:
  explicit FolderNotifier(IoLoop& io) : io_(io) {}
  FolderNotifier(const FolderNotifier&) = delete;
  FolderNotifier& operator=(const FolderNotifier&) = delete;

  // Starts watching `folder`; the handler runs on the loop's thread and must not block. Errors
  // are the system's text (no such folder, not a folder, no watches left).
  Result<std::unique_ptr<DirWatch>> watch(const std::filesystem::path& folder, ChangeHandler handler);

 private:
  IoLoop& io_;
  std::mutex start_mutex_;
  std::shared_ptr<Inotify> inotify_;  // guarded by start_mutex_
  std::unique_ptr<FdWatch> reader_;   // guarded by start_mutex_; declared last, so dropped first
};

}  // namespace torvane
