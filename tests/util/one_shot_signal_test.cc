/*
 * Checks a signal that fires at most once, from one sender to any number of receivers. make_signal
 * gives the pair and sets whether a sender lost without firing counts as a firing. The tests look
 * at each outcome through fired(), wait_for(), the descriptor and the callbacks, which must agree.
 */
#include "util/one_shot_signal.h"

#include <poll.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace torvane {
namespace {

using namespace std::chrono_literals;

// What the kernel says of the descriptor, without waiting.
bool readable(int fd) {
  pollfd one{fd, POLLIN, 0};
  // poll also returns 1 for an error or a bad descriptor, so the POLLIN bit is checked as well.
  return ::poll(&one, 1, 0) == 1 && (one.revents & POLLIN) != 0;
}

enum class Ending { Fire, Drop, ReplaceByMove };

TEST(OneShotSignal, TheDropRuleDecidesWhetherALostSenderFires) {
  struct Case {
    OnDrop rule;
    Ending ending;
    bool fired;
  };
  const Case cases[] = {
      {OnDrop::Fires, Ending::Fire, true},  {OnDrop::Silent, Ending::Fire, true},
      {OnDrop::Fires, Ending::Drop, true},  {OnDrop::Silent, Ending::Drop, false},
      {OnDrop::Fires, Ending::ReplaceByMove, true}, {OnDrop::Silent, Ending::ReplaceByMove, false},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.rule == OnDrop::Fires ? "fires" : "silent") + " ending " +
                             std::to_string(static_cast<int>(c.ending));
    auto [sender, receiver] = make_signal(c.rule);
    ASSERT_GE(receiver.fd(), 0) << name;
    EXPECT_FALSE(receiver.fired()) << name;
    EXPECT_FALSE(readable(receiver.fd())) << name;
    int callbacks = 0;
    // Registered before the sender ends, so the count shows whether the ending itself ran the
    // callback.
    receiver.on_fire([&] { ++callbacks; });
    switch (c.ending) {
      case Ending::Fire:
        EXPECT_TRUE(sender.fire()) << name;
        break;
      case Ending::Drop: {
        // The sender lives until the end of the loop body, so it is moved into a local that is
        // destroyed here, before the checks below.
        SignalSender gone = std::move(sender);
        break;
      }
      case Ending::ReplaceByMove: {
        auto [other, other_receiver] = make_signal(OnDrop::Silent);
        // The assignment drops the signal that sender held, under the rule of the case. The other
        // signal now lives in sender, so its receiver must not have fired.
        sender = std::move(other);
        EXPECT_FALSE(other_receiver.fired()) << name;
        break;
      }
    }
    EXPECT_EQ(receiver.fired(), c.fired) << name;
    EXPECT_EQ(readable(receiver.fd()), c.fired) << name;
    EXPECT_EQ(receiver.wait_for(1ms), c.fired) << name;
    EXPECT_EQ(callbacks, c.fired ? 1 : 0) << name;
  }
}

TEST(OneShotSignal, FiresOnceAndStaysFired) {
  auto [sender, receiver] = make_signal(OnDrop::Fires);
  SignalReceiver copy = receiver;
  int callbacks = 0;
  receiver.on_fire([&] { ++callbacks; });
  EXPECT_TRUE(sender.fire());
  EXPECT_FALSE(sender.fire());  // the second call fires nothing
  { SignalSender moved_from = std::move(sender); }
  // The sender has just been dropped under OnDrop::Fires, and the count is still 1: a drop after a
  // firing adds nothing.
  EXPECT_EQ(callbacks, 1);
  // Polling does not consume the firing: every later look still sees it.
  for (int look = 0; look < 3; ++look) {
    EXPECT_TRUE(readable(receiver.fd()));
    EXPECT_TRUE(readable(copy.fd()));
  }
  receiver.on_fire([&] { ++callbacks; });  // already fired: runs at once
  EXPECT_EQ(callbacks, 2);
  EXPECT_TRUE(receiver.wait_for(0ms));  // fired already: no wait
}

TEST(OneShotSignal, FireAnswersWhetherAReceiverWasStillHeld) {
  struct Case {
    const char* name;
    int copies;       // receivers made from the first
    int let_go;       // of all receivers, how many are dropped before the firing
    bool answer;
  };
  const Case cases[] = {
      {"one held", 0, 0, true},
      {"none held", 0, 1, false},
      {"a copy still held", 2, 2, true},
      {"every copy dropped", 2, 3, false},
  };
  for (const Case& c : cases) {
    auto [sender, first] = make_signal(OnDrop::Silent);
    std::vector<std::optional<SignalReceiver>> receivers;
    // Moved rather than copied, since a receiver left in first would still be held and "none held"
    // would answer true.
    receivers.emplace_back(std::move(first));
    for (int i = 0; i < c.copies; ++i) receivers.emplace_back(*receivers.front());
    // Drops from the front, so with two copies and two let go the third receiver is the one still
    // held.
    for (int i = 0; i < c.let_go; ++i) receivers[static_cast<std::size_t>(i)].reset();
    EXPECT_EQ(sender.fire(), c.answer) << c.name;
  }
  SignalSender none;
  EXPECT_FALSE(none.fire());
}

TEST(OneShotSignal, OneFiringReleasesEveryKindOfWaiter) {
  auto [sender, receiver] = make_signal(OnDrop::Silent);
  constexpr int kEach = 4;
  std::atomic<int> released{0};
  std::atomic<int> callbacks{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kEach; ++i) {
    // Each thread waits on its own copy of the receiver. The 60 second limits only keep a failing
    // test from hanging.
    waiters.emplace_back([&, r = receiver] {
      if (r.wait_for(60s)) ++released;
    });
    waiters.emplace_back([&, r = receiver] {
      pollfd one{r.fd(), POLLIN, 0};
      if (::poll(&one, 1, 60'000) == 1) ++released;
    });
    receiver.on_fire([&] { ++callbacks; });
  }
  std::this_thread::sleep_for(20ms);  // let the waiters reach their waits (not needed for the result)
  EXPECT_EQ(released.load(), 0);
  std::thread firing([&] { EXPECT_TRUE(sender.fire()); });
  firing.join();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), 2 * kEach);
  // The callbacks have run by the time fire() returns, so joining the firing thread is enough for
  // them. The waiters need their own joins: four on wait_for and four on poll make 8.
  EXPECT_EQ(callbacks.load(), kEach);
}

TEST(OneShotSignal, AReceiverOfNoSignalNeverFires) {
  SignalReceiver none;
  EXPECT_FALSE(none.fired());
  // poll skips a negative descriptor, so -1 can be put in a poll set and never reports anything.
  EXPECT_EQ(none.fd(), -1);
  EXPECT_FALSE(none.wait_for(1ms));  // nothing to wait for: returns
}

}  // namespace
}  // namespace torvane
