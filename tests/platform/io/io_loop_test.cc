#include "platform/io/io_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace torvane {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_end = UniqueFd(ends[0]);
      write_end = UniqueFd(ends[1]);
    }
  }
  void write(std::string_view bytes) const { ASSERT_EQ(::write(write_end.get(), bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  UniqueFd read_end, write_end;
};

// Reads what is there, a piece per call; "would block" waits for more, the end ends the watch.
WatchNext read_piece(int fd, std::string& into, std::size_t piece) {
  std::string buffer(piece, '\0');
  const ssize_t got = ::read(fd, buffer.data(), buffer.size());
  if (got < 0) return errno == EAGAIN ? WatchNext::Again : WatchNext::End;
  if (got == 0) return WatchNext::End;
  into.append(buffer, 0, static_cast<std::size_t>(got));
  return WatchNext::More;
}

// Sets its flag when destroyed: held by a handler, it tells when the handler was released. A
// flag rather than a promise, which its waiter could destroy while the setter is still inside.
struct Released {
  explicit Released(std::atomic<bool>* flag) : flag(flag) {}
  Released(const Released&) = delete;
  ~Released() { flag->store(true); }
  std::atomic<bool>* flag;
};

bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// Everything written arrives, in small pieces and across readiness edges, and the writer's end
// ends the watch and closes its descriptor.
TEST(IoLoop, AWatchReadsEverythingAndEndsAtTheWritersEnd) {
  IoLoop loop;
  Pipe pipe;
  const int fd = pipe.read_end.get();
  std::mutex mutex;
  std::string got;
  std::atomic<bool> ended{false};
  auto ending = std::make_shared<Released>(&ended);
  auto watch = loop.watch_readable(std::move(pipe.read_end), [fd, &mutex, &got, ending] {
    std::lock_guard lock(mutex);
    return read_piece(fd, got, 7);
  });
  ASSERT_TRUE(watch) << watch.error().message;
  ending.reset();
  std::string sent;
  for (int round = 0; round < 50; ++round) {
    const std::string line = "line " + std::to_string(round) + " of some length\n";
    pipe.write(line);
    sent += line;
    if (round % 10 == 0) std::this_thread::sleep_for(1ms);
  }
  pipe.write_end.reset();
  ASSERT_TRUE(eventually([&] { return ended.load(); }));  // the handler is released
  std::lock_guard lock(mutex);
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(eventually([&] { return loop.live() == 0; }));
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // the watch closed the descriptor it owned
}

// A paused watch reads nothing until resumed, and then gets what came meanwhile.
TEST(IoLoop, APausedWatchWaitsForItsResume) {
  IoLoop loop;
  Pipe pipe;
  const int fd = pipe.read_end.get();
  std::atomic<int> calls{0};
  std::atomic<bool> pause{true};
  std::string got;
  std::mutex mutex;
  auto watch = loop.watch_readable(std::move(pipe.read_end), [&, fd] {
    ++calls;
    std::lock_guard lock(mutex);
    const WatchNext next = read_piece(fd, got, 64);
    return pause.load() && next == WatchNext::More ? WatchNext::Pause : next;
  });
  ASSERT_TRUE(watch);
  pipe.write("first");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return got == "first";
  }));
  const int calls_before = calls.load();
  pipe.write("second");
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(got, "first");
  }
  EXPECT_EQ(calls.load(), calls_before);
  pause = false;
  (*watch)->resume();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return got == "firstsecond";
  }));
}

// Dropping a watch from another thread waits for a call in progress; the handler never runs
// after the drop returns, and a watch that drops itself from its handler is released.
TEST(IoLoop, ADroppedWatchIsNeverCalledAgain) {
  IoLoop loop;
  Pipe pipe;
  const int fd = pipe.read_end.get();
  std::atomic<bool> inside{false}, dropped{false}, called_after{false};
  std::promise<void> entered;
  bool told = false;
  // The watch owns a copy, so that the pipe stays open for the write after the drop.
  auto watch = loop.watch_readable(UniqueFd(::dup(fd)), [&, fd] {
    if (dropped) called_after = true;
    inside = true;
    if (!told) {
      told = true;
      entered.set_value();
      std::this_thread::sleep_for(100ms);  // the drop below waits for this call
    }
    char buffer[16];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    inside = false;
    return WatchNext::Again;
  });
  ASSERT_TRUE(watch);
  pipe.write("x");
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  watch->reset();
  EXPECT_FALSE(inside.load());
  dropped = true;
  pipe.write("y");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(called_after.load());

  Pipe other;
  const int other_fd = other.read_end.get();
  std::unique_ptr<FdWatch> self;
  std::atomic<bool> released{false};
  std::mutex self_mutex;
  std::unique_lock hold(self_mutex);  // the handler waits until `self` is set
  auto made = loop.watch_readable(std::move(other.read_end), [&, other_fd, token = std::make_shared<Released>(&released)] {
    std::lock_guard lock(self_mutex);
    char buffer[4];
    (void)::read(other_fd, buffer, sizeof buffer);
    self.reset();
    return WatchNext::Again;
  });
  ASSERT_TRUE(made);
  self = std::move(*made);
  hold.unlock();
  other.write("z");
  EXPECT_TRUE(eventually([&] { return released.load(); }));
}

// A timer runs its job once after its delay; arming it again moves the deadline, and a timer
// dropped before its deadline never runs.
TEST(IoLoop, ATimerRunsOnceAfterItsLastArming) {
  IoLoop loop;
  std::atomic<int> runs{0};
  auto timer = loop.timer([&]() -> TimerNext {
    ++runs;
    return std::nullopt;
  });
  ASSERT_TRUE(timer);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    (*timer)->arm(60ms);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), 1);

  std::atomic<int> dropped_runs{0};
  auto dropped = loop.timer([&]() -> TimerNext {
    ++dropped_runs;
    return std::nullopt;
  });
  ASSERT_TRUE(dropped);
  (*dropped)->arm(30ms);
  dropped->reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dropped_runs.load(), 0);
}

// A job that asks to run again ticks until its timer is dropped, and not after the drop.
TEST(IoLoop, ATimerTicksWhileItsJobAsksAndStopsAtTheDrop) {
  IoLoop loop;
  std::atomic<int> ticks{0};
  auto timer = loop.timer([&]() -> TimerNext {
    ++ticks;
    return std::chrono::milliseconds(5);
  });
  ASSERT_TRUE(timer);
  (*timer)->arm(std::chrono::milliseconds(0));
  ASSERT_TRUE(eventually([&] { return ticks.load() >= 5; }));
  timer->reset();
  const int at_drop = ticks.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks.load(), at_drop);
}

// A handler that throws ends its own watch only; the loop serves the others. A stopped loop
// releases what it held and refuses new watches, and a watch may outlive its loop.
TEST(IoLoop, AFailingHandlerEndsOnlyItsWatchAndTheStopReleasesEverything) {
  auto loop = std::make_unique<IoLoop>();
  Pipe failing, healthy;
  auto bad = loop->watch_readable(std::move(failing.read_end), []() -> WatchNext { throw std::runtime_error("broken"); });
  const int fd = healthy.read_end.get();
  std::string got;
  std::mutex mutex;
  std::atomic<bool> released{false};
  auto good = loop->watch_readable(std::move(healthy.read_end), [&, fd, token = std::make_shared<Released>(&released)] {
    std::lock_guard lock(mutex);
    return read_piece(fd, got, 64);
  });
  ASSERT_TRUE(bad && good);
  failing.write("!");
  EXPECT_TRUE(eventually([&] { return loop->live() == 1; }));
  healthy.write("still here");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return got == "still here";
  }));
  loop->stop();
  EXPECT_TRUE(released.load());  // by the stop itself
  EXPECT_FALSE(loop->watch_readable(UniqueFd(::dup(0)), [] { return WatchNext::End; }));
  loop.reset();
  good->reset();  // after its loop: nothing left to do
}

}  // namespace
}  // namespace torvane
