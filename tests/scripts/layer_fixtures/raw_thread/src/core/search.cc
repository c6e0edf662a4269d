#include <thread>
#include <vector>

// Searches on std::thread workers of its own, which nobody bounds.
void search(int shares) {
  std::vector<std::jthread> workers;
  for (int k = 0; k < shares; ++k) workers.emplace_back([] {});
  std::thread last([] {});
  last.join();
  const unsigned cores = std::thread::hardware_concurrency();
  (void)cores;
}
