// The files watched for outside changes, by path; the watchers belong to the watch module.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/shell_outlet.h"
#include "platform/io/io_loop.h"
#include "platform/watch/dir_watch.h"
#include "util/thread_owner.h"

namespace torvane {

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
};

// The watchers' reads reach the shell only through the outlet, which the state closes first.
using WatchOutlet = ShellOutlet;

struct WatchState {
  explicit WatchState(IoLoop& io) : io(io), notifier(io) {}
  WatchState(const WatchState&) = delete;
  WatchState& operator=(const WatchState&) = delete;
  ~WatchState() { outlet->close(); }

  IoLoop& io;
  // The watchers' shared instance: declared before them, so that it goes after.
  FolderNotifier notifier;
  // The watchers' reads: declared before them, so that a timer never starts a read on an owner
  // that has gone.
  ThreadOwner readers{"file watch read"};
  std::mutex mutex;
  // Keys are path_key forms (cmd/files/text_files.h), so "/a//b/" and "/a/b" are one key.
  std::map<std::filesystem::path, std::unique_ptr<FileWatcher>> watchers;
  std::shared_ptr<WatchOutlet> outlet = std::make_shared<WatchOutlet>();
};

}  // namespace torvane
