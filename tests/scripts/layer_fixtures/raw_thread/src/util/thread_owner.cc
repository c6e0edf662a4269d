#include <thread>

// The owner itself makes the threads it joins.
void start_owned() {
  std::thread owned([] {});
  owned.join();
}
