#include "platform/spawn/descendants.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace torvane {
namespace {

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

int list_descendants(pid_t* tree) {
  int count = 0;
  tree[count++] = ::getpid();
  for (bool grew = true; grew && count < kMaxDescendants;) {
    grew = false;
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) break;
    alignas(8) char entries[8192];
    for (;;) {
      const long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
      if (got <= 0) break;
      for (long offset = 0; offset < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
        offset += entry->d_reclen;
        pid_t pid = 0;
        const char* name = entry->d_name;
        for (; *name >= '0' && *name <= '9'; ++name) pid = pid * 10 + (*name - '0');
        if (*name != '\0' || pid <= 0 || contains(tree, count, pid)) continue;
        if (contains(tree, count, parent_of(pid)) && count < kMaxDescendants) {
          tree[count++] = pid;
          grew = true;
        }
      }
    }
    ::close(dir);
  }
  return count;
}

}  // namespace torvane
