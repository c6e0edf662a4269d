/*
 * Checks how stopping work is signalled and bounded: a one-shot sender and receiver pair, the
 * cancelling of runs that hold such senders, and the flow count that holds back a pump thread. The
 * signal cases fire, drop or move a sender and watch what its receiver reports. The later cases
 * work on the state structs directly, with no process or terminal started.
 */
#include "util/one_shot_signal.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/exec/exec_state.h"
#include "cmd/pty/pty_state.h"

namespace torvane {
namespace {

TEST(StopSignal, FiringOrDroppingTheSenderStopsTheReceiver) {
  auto [fired, fired_receiver] = make_signal(OnDrop::Fires);
  EXPECT_FALSE(fired_receiver.fired());
  fired.fire();
  EXPECT_TRUE(fired_receiver.fired());

  SignalReceiver dropped_receiver;
  {
    // The copy outlives this scope while the sender does not, so the one-millisecond wait times
    // out here and only the sender's end can fire it.
    auto [sender, receiver] = make_signal(OnDrop::Fires);
    dropped_receiver = receiver;
    EXPECT_FALSE(dropped_receiver.wait_for(std::chrono::milliseconds(1)));
  }
  EXPECT_TRUE(dropped_receiver.fired());
}

TEST(StopSignal, MovingKeepsOneSenderAndCallbacksRunOnce) {
  auto [sender, receiver] = make_signal(OnDrop::Fires);
  std::atomic<int> calls{0};
  receiver.on_fire([&] { ++calls; });
  // With OnDrop::Fires, a moved-from sender that still counted as live could fire early.
  SignalSender moved = std::move(sender);
  EXPECT_FALSE(receiver.fired());
  std::thread firing([&] { moved.fire(); });
  EXPECT_TRUE(receiver.wait_for(std::chrono::seconds(60)));
  firing.join();
  moved.fire();
  EXPECT_EQ(calls.load(), 1);
  receiver.on_fire([&] { ++calls; });  // already fired: runs at once
  EXPECT_EQ(calls.load(), 2);
}

TEST(ExecState, FinalExitCancelsEveryRunAndKeepsTheEntries) {
  ExecState state;
  // Silent senders don't fire when dropped, so a fired receiver shows the cancel itself fired
  // them.
  auto [first, first_receiver] = make_signal(OnDrop::Silent);
  auto [second, second_receiver] = make_signal(OnDrop::Silent);
  state.runs["a"].cancel = std::move(first);
  state.runs["b"].cancel = std::move(second);
  state.runs["done"];  // already cancelled or finished: empty slot
  cancel_all_runs(state);
  EXPECT_TRUE(first_receiver.fired());
  EXPECT_TRUE(second_receiver.fired());
  EXPECT_EQ(state.runs.size(), 3u);
  for (const auto& [id, run] : state.runs) {
    EXPECT_FALSE(run.cancel.has_value()) << id;
  }
}

// A run task still in the state when it goes would touch its freed entries: past the bound the
// process ends at once and says so.
TEST(ExecStateDeathTest, ARunTaskPastTheBoundEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 0 is reached only if the destructor returns, which fails the expectation.
  EXPECT_EXIT(
      {
        auto state = std::make_unique<ExecState>();
        [[maybe_unused]] auto* held = new TaskGroup::Member(state->tasks.enter());  // never ends
        state.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(EXIT_FAILURE), "a run task outlived the exit's bound");
}

TEST(PtyFlow, AcknowledgementsSaturateAtZeroAndWakeThePump) {
  PtyShared shared;
  shared.unacked = 300'000;
  std::atomic<bool> woke{false};
  std::thread pump([&] {
    std::unique_lock lock(shared.flow);
    shared.flow_signal.wait(lock, [&] { return shared.unacked < kPtyFlowWindow; });
    woke = true;
  });
  // Leaves 300,000 - 100,000 = 200,000, which must be under kPtyFlowWindow or the join below never
  // returns.
  acknowledge_pty_output(shared, 100'000);
  pump.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(shared.unacked, 200'000u);

  shared.unacked = 70'000;
  // Plain 32-bit subtraction would wrap to 70,001 instead of stopping at 0.
  acknowledge_pty_output(shared, 4'294'967'295u);
  EXPECT_EQ(shared.unacked, 0u);
  acknowledge_pty_output(shared, 0);
  EXPECT_EQ(shared.unacked, 0u);
}

}  // namespace
}  // namespace torvane
