// A path the gate passed, in the form it checked: absolute and normalized, so every name that
// exists is the one on disk and none is a link. Only the gate makes one, and every way to open,
// list or write a user's path takes one: a path text cannot reach the file system without its
// check, and what was checked is never resolved again.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

namespace torvane {

class PathGate;

class CheckedPath {
 public:
  const std::filesystem::path& path() const noexcept { return path_; }
  const std::string& native() const noexcept { return path_.native(); }

 private:
  friend class PathGate;
  explicit CheckedPath(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace torvane
