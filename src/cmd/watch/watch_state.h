// The files watched for outside changes, by path; the watchers belong to the watch module.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"

namespace torvane {

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
};

// Where watch threads send their events. Watch threads are detached and may outlive the
// application, so they reach the shell only through this, which the state closes first.
class WatchOutlet {
 public:
  void attach(Shell& shell) {
    std::lock_guard lock(mutex_);
    if (!closed_) shell_ = &shell;
  }
  // Held while emitting only so that closing waits for an emit in progress.
  bool emit(std::string_view event, std::string payload) {
    std::lock_guard lock(mutex_);
    return shell_ != nullptr && shell_->emit(event, std::move(payload));
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    shell_ = nullptr;
  }

 private:
  std::mutex mutex_;
  Shell* shell_ = nullptr;
  bool closed_ = false;
};

struct WatchState {
  WatchState() = default;
  WatchState(const WatchState&) = delete;
  WatchState& operator=(const WatchState&) = delete;
  ~WatchState() { outlet->close(); }

  std::mutex mutex;
  // Keys are path_key forms (cmd/files/text_files.h), so "/a//b/" and "/a/b" are one key.
  std::map<std::filesystem::path, std::unique_ptr<FileWatcher>> watchers;
  std::shared_ptr<WatchOutlet> outlet = std::make_shared<WatchOutlet>();
};

}  // namespace torvane
