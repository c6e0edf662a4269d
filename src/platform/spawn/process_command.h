// What a child process runs: its program, arguments and environment changes, and the private
// folder it may own, which goes when the command is let go.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace torvane {

// A private folder (mode 0700) that is removed, with all it holds, when the last holder lets go.
class OwnedFolder {
 public:
  // A new "{prefix}XXXXXX" folder; the error is the system's.
  static Result<std::shared_ptr<const OwnedFolder>> create(const std::string& prefix);
  explicit OwnedFolder(std::string path) : path_(std::move(path)) {}
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;
  ~OwnedFolder();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What a child runs: the program (a path, or a bare name looked up on PATH), its arguments (each
// reaches the child as one argument), the variables removed from the inherited environment,
// and the runner's private folder, which goes when the command is let go (so after its run,
// whatever ended it).
struct ProcessCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env_remove;
  std::shared_ptr<const OwnedFolder> folder;
  friend bool operator==(const ProcessCommand&, const ProcessCommand&) = default;
};

// Marks for removal every inherited variable whose upper-cased name starts with "TORVANE_" or
// contains "ETAPI", by its name exactly as found.
ProcessCommand strip_child_env(ProcessCommand command);

}  // namespace torvane
