#include <unistd.h>

// A removal that no folder sync follows.
void forget(const char* path) {
  ::unlink(path);
}
