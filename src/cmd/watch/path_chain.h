// The folders on the way to a watched file, each watched for the next name on the way and the
// file's own folder for the file, down to the deepest that stands now. Followed again after
// every change that concerns a name on the way, so a watch stands for its path: a folder on it
// removed, replaced or moved away is let go, and the one that takes its name is watched.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/watch/dir_watch.h"
#include "util/error.h"

namespace torvane {

class PathChain {
 public:
  // `file`: an absolute path with no "." or ".." in it. `changed` runs (as a watch's handler) for
  // every report that concerns the path: the file in its folder, a name on the way, or a folder
  // on the way itself.
  PathChain(const std::filesystem::path& file, std::function<void()> changed);

  // Walks the path from "/" one name at a time with no link followed, watching each folder it
  // reaches before it looks for the next name there, so no change on the way after the look
  // goes unheard. A folder already watched at its depth (the same device and inode, its watch
  // alive) keeps its watch; a name that holds no folder now (missing, a file, a link) ends the
  // walk, its folder watched for the name to appear. Answers whether any watch changed, or the
  // error of a folder that cannot be opened or watched (a folder on the way that can be passed
  // but not read goes unwatched; the file's own folder cannot).
  Result<bool> follow(const WatchSource& source);
  // Whether the file's own folder is the deepest watched: the path stands down to it.
  bool reaches_file_folder() const { return levels_.size() == names_.size() + 1; }
  // Drops every watch.
  void clear() { levels_.clear(); }

 private:
  struct Level {
    dev_t device = 0;
    ino_t inode = 0;
    std::unique_ptr<DirWatch> watch;  // none for a folder on the way that cannot be read
  };
  ChangeHandler handler_at(std::size_t depth) const;
  // The watch of the folder open at `folder_fd` (known as `known`) at `depth`.
  Result<std::unique_ptr<DirWatch>> watch_at(const WatchSource& source, int folder_fd, const std::filesystem::path& known,
                                             std::size_t depth) const;

  std::vector<std::string> names_;  // the folders' names below "/", outermost first
  std::string file_name_;
  std::function<void()> changed_;
  std::vector<Level> levels_;  // "/" first
};

}  // namespace torvane
