/*
 * Reads whole files and makes folder chains with POSIX calls, turning a failing errno into the
 * returned error.
 */
#include "cmd/notes/notes_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace torvane {
namespace {

// 0 or the errno. A folder that appeared meanwhile, or was already there, counts as made.
int make_folders(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  int error = errno;
  // Only a missing parent leads to recursion: for a/b/c with just a present, the first mkdir of c
  // fails, b is made, then c is tried again.
  if (error == ENOENT) {
    const auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (int parent_error = make_folders(parent); parent_error != 0) return parent_error;
      if (::mkdir(dir.c_str(), 0700) == 0) return 0;
      error = errno;
    }
  }
  // An existing folder passes whatever mkdir reported, while a plain file in its place keeps the
  // mkdir error.
  struct stat status {};
  if (::stat(dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return 0;
  return error;
}

}  // namespace

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_os(errno);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int error = errno;
      ::close(fd);
      return fail_os(error);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

Result<void> make_private_folders(const std::filesystem::path& dir) {
  if (int error = make_folders(dir); error != 0) return fail_os(error);
  return {};
}

}  // namespace torvane
