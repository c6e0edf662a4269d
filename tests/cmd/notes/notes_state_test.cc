// The notes lock: writers alone, readers together, and a writer never waits behind new readers.
#include "cmd/notes/notes_state.h"
#include "support/env_data_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace torvane {
namespace {

// What another thread gets from each way of taking the lock, while this thread holds it.
struct Seen {
  bool write = false;
  bool read = false;
};

Seen seen_from_another_thread(NotesLock& lock) {
  return std::async(std::launch::async, [&] {
           Seen seen;
           seen.write = lock.try_with_lock([](NotesState&) { return true; }).has_value();
           seen.read = lock.try_with_read_lock([](const NotesState&) { return true; }).has_value();
           return seen;
         })
      .get();
}

TEST(NotesLock, WritersHoldItAloneAndReadersShareIt) {
  NotesLock lock{testing::env_data_folder()};
  const Seen under_write = lock.with_lock([&](NotesState&) { return seen_from_another_thread(lock); });
  EXPECT_FALSE(under_write.write);
  EXPECT_FALSE(under_write.read);
  const Seen under_read = *lock.try_with_read_lock([&](const NotesState&) { return seen_from_another_thread(lock); });
  EXPECT_FALSE(under_read.write);
  EXPECT_TRUE(under_read.read);
  const Seen free = seen_from_another_thread(lock);
  EXPECT_TRUE(free.write);
  EXPECT_TRUE(free.read);
}

TEST(NotesLock, AWaitingWriterKeepsNewReadersOut) {
  NotesLock lock{testing::env_data_folder()};
  std::promise<void> release;
  std::promise<void> reading;
  std::thread reader([&] {
    lock.try_with_read_lock([&](const NotesState&) {
      reading.set_value();
      release.get_future().wait();
      return true;
    });
  });
  reading.get_future().wait();
  std::atomic<bool> wrote = false;
  std::thread writer([&] { lock.with_lock([&](NotesState&) { wrote = true; }); });
  // The writer waits behind the first reader; from the moment it waits, a new reader is refused.
  bool refused = false;
  for (int i = 0; i < 2000 && !refused; ++i) {
    refused = !lock.try_with_read_lock([](const NotesState&) { return true; });
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(wrote);
  release.set_value();
  reader.join();
  writer.join();
  EXPECT_TRUE(wrote);
}

TEST(NotesLock, AThrowingBodyLeavesTheLockUsable) {
  NotesLock lock{testing::env_data_folder()};
  EXPECT_THROW(lock.with_lock([](NotesState&) -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_THROW(lock.try_with_read_lock([](const NotesState&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_TRUE(lock.try_with_lock([](NotesState&) { return true; }));
}

}  // namespace
}  // namespace torvane
