// Trees deeper than PATH_MAX for tests: made one name at a time from descriptors (a path text
// that long reaches no system call), counted with find(1) as the oracle and removed with
// rm -rf, neither of which shares code with what is tested.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/shell_quote.h"

namespace torvane::testing {

// Makes folders `names` nested in `top`, outermost first, and in the deepest the file `leaf`
// (when not empty) holding `bytes`.
inline void make_chain(const std::filesystem::path& top, const std::vector<std::string>& names,
                       const std::string& leaf = "", const std::string& bytes = "") {
  int at = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (const auto& name : names) {
    if (at < 0 || (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST)) throw std::runtime_error("mkdirat");
    const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  if (!leaf.empty()) {
    const int file = ::openat(at, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file < 0 || ::write(file, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("leaf");
    }
    ::close(file);
  }
  ::close(at);
}

inline std::vector<std::string> repeated(const std::string& name, std::size_t count) {
  return std::vector<std::string>(count, name);
}

// What a shell command printed, trailing line feed dropped.
inline std::string shell_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen");
  std::string out;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The entries below `folder` (itself not counted), as find(1) counts them.
inline std::uint64_t find_count(const std::filesystem::path& folder) {
  return std::stoull(shell_output("find " + shell_quote(folder.string()) + " -mindepth 1 | wc -l"));
}

// Removes the folder with rm -rf when the test ends, so a deep tree never outlives it (the
// scratch folder's own removal goes by path texts and stops at PATH_MAX).
class RemovedAtEnd {
 public:
  explicit RemovedAtEnd(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemovedAtEnd() { (void)std::system(("rm -rf -- " + shell_quote(path_.string())).c_str()); }
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace torvane::testing
