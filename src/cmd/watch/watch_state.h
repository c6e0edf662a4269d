// The files watched for outside changes, by path; the watchers belong to the watch module.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace torvane {

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
};

struct WatchState {
  std::mutex mutex;
  // std::filesystem::path compares component by component, as watched paths must.
  std::map<std::filesystem::path, std::unique_ptr<FileWatcher>> watchers;
};

}  // namespace torvane
