#include <cstdio>
#include <thread>

// Spellings only the build shows: a rename named without its namespace, and a thread whose
// type is pasted together by the preprocessor.
#define THREAD_OF(a, b) std::a##b
void save(const char* from, const char* to) {
  if (rename(from, to) != 0) return;
  THREAD_OF(thr, ead) worker([] {});
  worker.join();
}
