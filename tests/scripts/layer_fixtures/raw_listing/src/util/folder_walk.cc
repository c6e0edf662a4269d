#include <dirent.h>

// The one listing may read a folder's entries itself.
int count_entries(DIR* dir) {
  int count = 0;
  while (::readdir(dir) != nullptr) ++count;
  return count;
}
