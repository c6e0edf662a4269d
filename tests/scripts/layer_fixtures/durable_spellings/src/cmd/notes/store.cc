#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>
namespace stdfs = std::filesystem;
// Each spelling of a change no folder sync follows.
void forget(int dir, const char* path, std::vector<int>& v) {
  unlinkat(dir, path, 0);
  std::remove(path);
  std::rename(path, "b");
  stdfs::remove(path);
  std::filesystem::copy_file(path, "c");
  std::ofstream out(path);
  ::openat(dir, path, O_WRONLY | O_CREAT, 0600);
  // Not a change of entries: the algorithms of the same names.
  v.erase(std::remove(v.begin(), v.end(), 0), v.end());
  std::copy(v.begin(), v.end(), v.begin());
}
