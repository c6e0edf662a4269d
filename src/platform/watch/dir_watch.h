// Watching one folder, non-recursively, for changes. The watches made through one notifier share
// one inotify instance, read on the I/O loop: an instance per watch would run into the per-user
// instance limit (128 by default, shared with the whole desktop session).
#pragma once

#include <atomic>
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
  // The watched folder itself was removed, moved or unmounted: whatever its path holds now has
  // to be looked up again. Once it is gone the watch has ended (DirWatch::alive).
  Folder,
  Other,
};

struct ChangeReport {
  ChangeKind kind = ChangeKind::Other;
  std::vector<std::filesystem::path> paths;  // folder / name; empty for Any and Folder
};

using ChangeHandler = std::function<void(const ChangeReport&)>;

// What a watch reports besides the folder's own fate (ChangeKind::Folder, always reported).
enum class WatchFor {
  Contents,  // every change of an entry: its bytes, attributes, creation, removal, renames
  Names,     // only entries made, removed or renamed: a folder on the way to a watched file
};

// The inotify instance and its subscriptions; shared by the reader and the live watches.
class Inotify;

// A live watch. Dropping it stops the watch and releases the handler: at once, or as soon as
// the loop is done with a report it is delivering.
class DirWatch {
 public:
  DirWatch(std::shared_ptr<Inotify> inotify, int wd, std::uint64_t id, std::shared_ptr<const std::atomic<bool>> alive)
      : inotify_(std::move(inotify)), wd_(wd), id_(id), alive_(std::move(alive)) {}
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // False once the system has ended the watch (its folder is gone): nothing more is reported.
  bool alive() const { return alive_->load(); }

 private:
  std::shared_ptr<Inotify> inotify_;
  int wd_;
  std::uint64_t id_;
  std::shared_ptr<const std::atomic<bool>> alive_;
};

// The side of the instance that makes watches, for a holder that may make them after the
// notifier has ended (a walk held up by a slow disk): such watches report nothing.
class WatchSource {
 public:
  explicit WatchSource(std::shared_ptr<Inotify> inotify) : inotify_(std::move(inotify)) {}
  // Starts watching `folder` for `what`; the handler hears only of what happens from now on.
  // It runs on the loop's thread (or on this one, for reports of other watches read here as the
  // watch is made) and must not block. Errors are the system's text (no such folder, not a folder), or for the per-user
  // limit "the system's limit of file watches is reached (fs.inotify.max_user_watches)".
  Result<std::unique_ptr<DirWatch>> watch(const std::filesystem::path& folder, WatchFor what, ChangeHandler handler) const;

 private:
  std::shared_ptr<Inotify> inotify_;
};

// The instance the watches share, made at the first watch. Its end stops the reading; a watch
// that outlives it delivers nothing more.
class FolderNotifier {
 public:
  explicit FolderNotifier(IoLoop& io) : io_(io) {}
  FolderNotifier(const FolderNotifier&) = delete;
  FolderNotifier& operator=(const FolderNotifier&) = delete;

  // The shared instance, started on first use. Its error is the system's text, or for the
  // per-user limit "the system's limit of file watch instances is reached
  // (fs.inotify.max_user_instances)".
  Result<WatchSource> source();
  Result<std::unique_ptr<DirWatch>> watch(const std::filesystem::path& folder, WatchFor what, ChangeHandler handler);

 private:
  IoLoop& io_;
  std::mutex start_mutex_;
  std::shared_ptr<Inotify> inotify_;  // guarded by start_mutex_
  std::unique_ptr<FdWatch> reader_;   // guarded by start_mutex_; declared last, so dropped first
};

}  // namespace torvane
