// The desktop program. Until the GTK shell is part of the build there is no window to open.
#include <cstdio>

int main() {
  std::fputs("torvane: the desktop shell is not part of this build yet; "
             "the command core is built and tested (see README.md)\n",
             stderr);
  return 0;
}
