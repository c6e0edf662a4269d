#include <pthread.h>
#include <boost/asio/thread_pool.hpp>
#include <future>
// Threads nobody owns, in the spellings that are not std::thread.
void search() {
  auto done = std::async(std::launch::async, [] {});
  pthread_t raw;
  pthread_create(&raw, nullptr, nullptr, nullptr);
  boost::asio::thread_pool pool(4);
}
