#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "cmd/pty/pty_commands.h"
#include "cmd/pty/pty_flow.h"
#include "cmd/pty/pty_state.h"
#include "platform/shell/recording_shell.h"
#include "support/missed_bounds.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

TEST(PtyMarkers, FormExpiryAndRemoval) {
  const std::string a = new_exec_marker(), b = new_exec_marker();
  EXPECT_NE(a, b);
  for (const auto& marker : {a, b}) {
    ASSERT_EQ(marker.size(), 30u);
    EXPECT_TRUE(marker.starts_with("__TV") && marker.ends_with("__"));
    EXPECT_EQ(marker.substr(4, 24).find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  const auto t0 = MarkerClock::now();
  MarkerState state{{}, "\xc3", "old tail"};
  push_marker(state, a, t0);  // empty list: the scan state starts afresh
  EXPECT_EQ(state.carry, "");
  EXPECT_EQ(state.tail, "");
  state.carry = "\xc3";
  state.tail = "kept";
  push_marker(state, b, t0 + 1s);  // a is still pending: scan state kept
  EXPECT_EQ(state.tail, "kept");
  EXPECT_EQ(state.carry, "\xc3");
  EXPECT_TRUE(markers_busy(state.markers, t0 + kMarkerLifetime - 1ns));
  EXPECT_TRUE(markers_busy(state.markers, t0 + kMarkerLifetime));  // b remains
  EXPECT_EQ(state.markers.size(), 1u);                             // a expired at its deadline
  EXPECT_FALSE(markers_busy(state.markers, t0 + 1s + kMarkerLifetime));
  state.markers = {{a, t0 + 1h}, {b, t0 + 1h}, {a, t0 + 1h}};
  remove_marker(state.markers, "__TVnot-pending__");
  EXPECT_EQ(state.markers.size(), 3u);
  remove_marker(state.markers, a);
  ASSERT_EQ(state.markers.size(), 1u);
  EXPECT_EQ(state.markers[0].marker, b);
}

TEST(PtyMarkers, MarkerSeenTable) {
  const std::string m = "__TV0123456789abcdef01234567__";
  const std::vector<std::pair<std::string, bool>> cases{
      {m + ":0\r\n", true},
      {m + ":127\n", true},
      {m + ":-1\r", true},
      {m + ":\n", true},
      {" false; echo \"" + m + ":$?\"\r\n", false},  // the echoed command line
      {m + ":1", false},                              // the line end comes with a later batch
      {m + "\n", false},
      {m + ":1x\n", false},
      {m, false},
      {"echo \"" + m + ":$?\"\r\n1\r\n" + m + ":1\r\n", true},
      {m.substr(0, 29) + ":0\n", false},
  };
  for (const auto& [scan, seen] : cases) {
    EXPECT_EQ(marker_seen(scan, m), seen) << scan;
  }
}

TEST(PtyMarkers, TailStartsAtACharacter) {
  EXPECT_EQ(scan_tail("short"), "short");
  const std::string ascii(100, 'x');
  EXPECT_EQ(scan_tail(ascii).size(), 64u);
  // The euro sign is 3 bytes; cut inside it, the tail moves back to its first byte.
  const std::string text = std::string(50, 'a') + "\xE2\x82\xAC" + std::string(62, 'b');
  EXPECT_EQ(scan_tail(text), "\xE2\x82\xAC" + std::string(62, 'b'));
}

TEST(PtySessions, IdsAndSizes) {
  const std::vector<std::pair<std::string, std::string>> ids{
      {std::string(65, 'p'), "invalid id (length 65)"},
      {"", "invalid id (length 0)"},
      {"pty 1", "invalid id: only A-Z, a-z, 0-9, '_' and '-' are allowed"},
      {"PTY-x", "invalid pty id"},
      {"term-1", "invalid pty id"},
      {"pty-", ""},
      {"pty-1", ""},
  };
  for (const auto& [id, expected] : ids) {
    auto checked = check_pty_id(id);
    EXPECT_EQ(checked ? std::string() : checked.error().message, expected) << id;
  }
  struct Size {
    std::uint16_t cols, rows, want_cols, want_rows;
  };
  for (const auto& s : std::vector<Size>{{0, 0, 2, 1}, {1, 1, 2, 1}, {2, 2, 2, 2}, {3, 5, 3, 5},
                                         {2000, 1000, 2000, 1000}, {2001, 1001, 2000, 1000}, {65535, 65535, 2000, 1000}}) {
    PtySize size = clamp_pty_size(s.cols, s.rows);
    EXPECT_EQ(size.cols, s.want_cols);
    EXPECT_EQ(size.rows, s.want_rows);
  }
}

// A page channel that records what it got, and fails when told to.
class FakeSink final : public OutputSink {
 public:
  bool send_raw_output(std::string_view bytes) override {
    std::lock_guard lock(mutex);
    sizes.push_back(bytes.size());
    return !failing;
  }
  std::size_t total() {
    std::lock_guard lock(mutex);
    std::size_t sum = 0;
    for (auto n : sizes) sum += n;
    return sum;
  }
  std::size_t sends() {
    std::lock_guard lock(mutex);
    return sizes.size();
  }
  std::mutex mutex;
  std::vector<std::size_t> sizes;
  bool failing = false;
};

// Waits until `read()` has not changed for 300 ms, and gives the settled value.
template <class F>
auto settled(F read) {
  auto value = read();
  for (int still = 0; still < 30;) {
    std::this_thread::sleep_for(10ms);
    auto now = read();
    still = now == value ? still + 1 : 0;
    value = now;
  }
  return value;
}

// The pump over a queue the test fills, as the reader would, with 16 KiB chunks.
class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table->outlet->attach(shell);
    attach_output_channel(*shared, sink);
    pump = std::thread([this] {
      pty_output_pump(queue, table, "pty-t", shared, 1, stopping.get_token());
      pump_done = true;
    });
    // As the loop's reader: a chunk that does not fit waits (here by polling) for room.
    reader = std::thread([this] {
      std::string chunk(kPtyReadSize, 'x');
      while (!stop_reading) {
        const ChunkQueue::Put put = queue->try_put(chunk);
        if (put == ChunkQueue::Put::ReceiverGone) break;
        if (put == ChunkQueue::Put::Full) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        ++puts;
        chunk.assign(kPtyReadSize, 'x');
      }
    });
  }
  void TearDown() override {
    stop_reading = true;
    close_output_flow(*shared);
    queue->close_sender();
    pump.join();
    reader.join();
  }

  RecordingShell shell;
  std::shared_ptr<PtyTable> table = std::make_shared<PtyTable>();
  std::shared_ptr<PtyShared> shared = std::make_shared<PtyShared>();
  std::shared_ptr<ChunkQueue> queue = std::make_shared<ChunkQueue>();
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
  std::atomic<std::size_t> puts{0};
  std::atomic<bool> stop_reading{false};
  std::stop_source stopping;  // the pump's owner
  std::atomic<bool> pump_done{false};
  std::thread pump, reader;
};

// A pump waiting for credit ends on its owner's stop, with nothing else closing its flow.
TEST_F(PumpTest, AStopEndsThePumpWhereItWaitsForCredit) {
  EXPECT_GE(settled([&] { return sink->total(); }), kPtyFlowWindow);
  EXPECT_FALSE(pump_done);
  stopping.request_stop();
  for (int i = 0; i < 300 && !pump_done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(pump_done);
}

TEST_F(PumpTest, CreditWindowStopsTheSendsAndThenTheReader) {
  const std::size_t sent = settled([&] { return sink->total(); });
  EXPECT_GE(sent, kPtyFlowWindow);
  EXPECT_LT(sent, kPtyFlowWindow + kPtyBatchLimit + kPtyReadSize);
  for (auto size : sink->sizes) {
    EXPECT_LE(size, kPtyBatchLimit + kPtyReadSize);
  }
  // Sent, one batch waiting in the pump, and 32 queued: the reader waits on the full queue.
  const std::size_t read = settled([&] { return puts.load(); });
  const std::size_t waiting = read * kPtyReadSize - sent;
  EXPECT_GE(waiting, kPtyQueueChunks * kPtyReadSize);
  EXPECT_LE(waiting, kPtyQueueChunks * kPtyReadSize + kPtyBatchLimit + kPtyReadSize);
  EXPECT_TRUE(shell.events().empty());  // no marker pending: no text events

  // Credit that stays above the window lets nothing go; credit below it lets one batch go.
  const std::size_t sends = sink->sends();
  acknowledge_pty_output(*shared, 0);
  EXPECT_EQ(settled([&] { return sink->sends(); }), sends);
  acknowledge_pty_output(*shared, sent - kPtyFlowWindow + 1);
  EXPECT_EQ(settled([&] { return sink->sends(); }), sends + 1);
}

TEST_F(PumpTest, DetachDropsTheWaitingBatchAndAReattachFlowsFromZero) {
  settled([&] { return sink->total(); });
  const std::size_t sends = sink->sends();
  // Detached, output is read and dropped: the reader runs freely.
  detach_output_channel(*shared);
  const std::size_t before = puts.load();
  for (int i = 0; i < 500 && puts.load() < before + 200; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(puts.load(), before + 200);
  EXPECT_EQ(sink->sends(), sends);
  auto second = std::make_shared<FakeSink>();
  attach_output_channel(*shared, second);
  const std::size_t sent = settled([&] { return second->total(); });
  EXPECT_GE(sent, kPtyFlowWindow);
  EXPECT_LT(sent, kPtyFlowWindow + kPtyBatchLimit + kPtyReadSize);
  EXPECT_EQ(sink->sends(), sends);
}

TEST_F(PumpTest, AFailedSendDetaches) {
  settled([&] { return sink->total(); });
  auto failing = std::make_shared<FakeSink>();
  failing->failing = true;
  attach_output_channel(*shared, failing);
  for (int i = 0; i < 500 && failing->sends() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(settled([&] { return failing->sends(); }), 1u);
  std::lock_guard lock(shared->flow);
  EXPECT_EQ(shared->sink, nullptr);
  EXPECT_EQ(shared->unacked, 0u);
}

}  // namespace
}  // namespace torvane

namespace torvane {
namespace {

// The terminal read on the I/O loop: a receiver that lets the queue fill pauses the reading,
// taking resumes it, and nothing is lost or reordered; the child's end closes the sender even
// though a background job still holds the terminal.
TEST(LoopPtyReader, PausesOnAFullQueueLosesNothingAndEndsWithTheChild) {
  IoLoop io;
  const auto sessions = std::make_shared<TerminalSessions>();
  auto pair = open_pty(PtySize{50, 200});
  ASSERT_TRUE(pair);
  const PtyCommand command{"sh", {"-c", "sleep 30 & head -c 1500000 /dev/zero | tr '\\0' x; printf end"}, {}};
  auto child = spawn_in_pty(*pair, command, sessions);
  ASSERT_TRUE(child) << child.error().message;
  auto pidfd = dup_fd(child->pidfd());
  ASSERT_TRUE(pidfd);
  auto queue = std::make_shared<ChunkQueue>();
  auto watch = read_pty_on_loop(io, std::make_unique<PtyReader>(std::move(pair->master), std::move(*pidfd)), queue);
  ASSERT_TRUE(watch) << watch.error().message;
  std::this_thread::sleep_for(300ms);  // long enough for the queue to fill
  std::string got, chunk;
  const auto until = std::chrono::steady_clock::now() + 60s;
  ChunkQueue::Took took;
  while ((took = queue->take(chunk, std::stop_token{}, until)) == ChunkQueue::Took::Chunk) got += chunk;
  EXPECT_EQ(took, ChunkQueue::Took::SenderGone);
  EXPECT_EQ(got, std::string(1'500'000, 'x') + "end");
  child->kill();
  (void)child->wait(kPtyReapBound);
}

// Whether a process whose command line is exactly `argv` runs on the machine.
bool process_runs(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& arg : argv) want += arg + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line == want) return true;
  }
  return false;
}

// A terminal whose output pump cannot start is no terminal: the start fails, its id stays free
// and its child is ended.
TEST(PtySessions, ASessionWhosePumpCannotStartIsGone) {
  IoLoop io;
  RecordingShell shell;
  PtyState state(io);
  const std::string unique = "300." + std::to_string(::getpid());
  const std::vector<std::string> child = {"sleep", unique};
  state.threads.stop();  // no thread starts any more
  auto spawned = spawn_pty_session(shell, state, "pty-n", PtyCommand{"sleep", {unique}, {}}, 80, 24, 1);
  EXPECT_FALSE(spawned);
  {
    std::lock_guard lock(state.table->mutex);
    EXPECT_TRUE(state.table->sessions.empty());
  }
  EXPECT_FALSE(process_runs(child));
}

// Stopping the sessions' threads ends a pump that waits for output, and its session with it:
// none is left to the bound, and the child is gone.
TEST(PtySessions, TheThreadsStopEndsAWaitingPumpAndItsSession) {
  IoLoop io;
  RecordingShell shell;
  PtyState state(io);
  const std::string unique = "301." + std::to_string(::getpid());
  const std::vector<std::string> child = {"sleep", unique};
  ASSERT_TRUE(spawn_pty_session(shell, state, "pty-w", PtyCommand{"sleep", {unique}, {}}, 80, 24, 1));
  testing::MissedBounds missed;
  state.threads.stop();
  EXPECT_EQ(missed.since(), 0u);
  {
    std::lock_guard lock(state.table->mutex);
    EXPECT_TRUE(state.table->sessions.empty());
  }
  EXPECT_FALSE(process_runs(child));
}

}  // namespace
}  // namespace torvane
