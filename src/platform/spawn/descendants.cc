#include "platform/spawn/descendants.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "util/folder_walk.h"

namespace torvane {
namespace {

// Passes over /proc that may fail before the walk answers what it found.
constexpr int kMaxFailedPasses = 8;

// The parent of `pid` from /proc/<pid>/stat (the field after the state, which follows the
// last ')'); -1 when it cannot be read.
pid_t parent_of(pid_t pid) {
  char path[32] = "/proc/";
  char digits[16];
  int n = 0;
  for (pid_t rest = pid; rest > 0 && n < 15; rest /= 10) digits[n++] = static_cast<char>('0' + rest % 10);
  int at = 6;
  while (n > 0) path[at++] = digits[--n];
  const char tail[] = "/stat";
  for (char c : tail) path[at++] = c;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return -1;
  int close_paren = -1;
  for (int i = 0; i < got; ++i) {
    if (text[i] == ')') close_paren = i;
  }
  // ") S 123 ..."
  int i = close_paren + 4;
  if (close_paren < 0 || i >= got) return -1;
  pid_t parent = 0;
  for (; i < got && text[i] >= '0' && text[i] <= '9'; ++i) parent = parent * 10 + (text[i] - '0');
  return parent;
}

bool contains(const pid_t* pids, int count, pid_t pid) {
  for (int i = 0; i < count; ++i) {
    if (pids[i] == pid) return true;
  }
  return false;
}

}  // namespace

pid_t process_named(std::string_view name) {
  // A pid has at most 7 digits (pid_max is at most 2^22), so no name of /proc overflows this.
  if (name.empty() || name.size() > 9) return 0;
  pid_t pid = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

int list_descendants(pid_t* tree) {
  int count = 0;
  tree[count++] = ::getpid();
  // A pass the system cut short (or could not start) proves nothing about the tree, so it is
  // taken again, a bounded number of times.
  int failed_passes = 0;
  for (bool again = true; again && count < kMaxDescendants;) {
    again = false;
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int error = dir < 0 ? errno : list_entries(dir, [&](const ListedEntry& entry) {
      const pid_t pid = process_named(entry.name);
      if (pid <= 0 || contains(tree, count, pid)) return true;
      if (contains(tree, count, parent_of(pid))) {
        tree[count++] = pid;
        again = true;
      }
      return count < kMaxDescendants;
    });
    if (dir >= 0) ::close(dir);
    if (error != 0 && ++failed_passes < kMaxFailedPasses) again = true;
  }
  return count;
}

}  // namespace torvane
