// The files watched for outside changes, by path; the watchers belong to the watch module.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/shell_outlet.h"
#include "lib/access/folder_handle.h"
#include "platform/io/io_loop.h"
#include "platform/watch/dir_watch.h"
#include "util/error.h"
#include "util/thread_owner.h"

namespace torvane {

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  // Ends the watch: once this returns nothing more is announced and nothing the state's owner
  // frees is touched. A read in progress is waited for until `deadline`; answers whether none
  // was left running then (one that is goes on alone, holding only what it shares).
  virtual bool end(std::chrono::steady_clock::time_point deadline) = 0;
  // Follows the path again now, as a repeated watch asks: Ok once every folder on the way is
  // watched as it stands (a changed one re-watched, and the file read again); the error once
  // the path cannot be watched, after which the watch has failed.
  virtual Result<void> follow() = 0;
  // The path could not be watched any more and the watch has said so: it watches nothing and
  // leaves the table at the next look.
  virtual bool failed() const = 0;
};

// The watchers' reads reach the shell only through the outlet, which the state closes first.
using WatchOutlet = ShellOutlet;

// How a watched file's bytes are read, from its checked folder's descriptor. Each watch keeps
// its own copy, since a read past its bound outlives the state.
using WatchRead = std::function<Result<std::string>(const ReadEntry& file)>;

struct WatchState {
  // `read_bound`: how long unwatching, and the state's end, wait for a read in progress.
  explicit WatchState(IoLoop& io, std::chrono::milliseconds read_bound = kThreadStopBound)
      : io(io), read_bound(read_bound), notifier(io), readers("file watch read", read_bound) {}
  WatchState(const WatchState&) = delete;
  WatchState& operator=(const WatchState&) = delete;
  // Every watch ends at once, and then their reads get one bound together.
  ~WatchState() {
    outlet->close();
    {
      std::lock_guard lock(mutex);
      for (auto& [key, watcher] : watchers) watcher->end(std::chrono::steady_clock::time_point::min());
    }
    readers.stop();
  }

  IoLoop& io;
  const std::chrono::milliseconds read_bound;
  // Empty: the file opened with no link followed and read whole (UserFile::open_in).
  WatchRead read;
  // The watchers' shared instance: declared before them, so that it goes after.
  FolderNotifier notifier;
  // The watchers' reads: declared before them, so that a timer never starts a read on an owner
  // that has gone.
  ThreadOwner readers;
  std::mutex mutex;
  // Keys are path_key forms (cmd/files/text_files.h), so "/a//b/" and "/a/b" are one key. A
  // failed watcher is taken out by the next command that looks its key up.
  std::map<std::filesystem::path, std::unique_ptr<FileWatcher>> watchers;
  std::shared_ptr<WatchOutlet> outlet = std::make_shared<WatchOutlet>();
};

}  // namespace torvane
