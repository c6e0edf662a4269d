// The data folder the program keeps its files in, named once at start-up (after the private
// folder check passed it) and handed to each area's state, which finds its own file within it.
// Nothing else asks the environment where the folder is, so a state and its tests work on the
// folder they were given.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace torvane {

class DataFolder {
 public:
  explicit DataFolder(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& path() const { return root_; }
  // A store's file or folder `name` within the data folder.
  std::filesystem::path file(std::string_view name) const { return root_ / name; }

  // Creates `dir` (the data folder itself when empty) and its missing parents, each new folder
  // 0700 (the data folder holds secrets); the data folder and its folders on the way down to
  // `dir` that an older version or the user left open become owner-only, folders above the data
  // folder (the user's own) and folders elsewhere are left alone. Errors: the system's text.
  Result<void> create(const std::filesystem::path& dir = {}) const;

 private:
  std::filesystem::path root_;
};

}  // namespace torvane
