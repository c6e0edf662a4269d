// Throughput of 100 MB of terminal output: through a whole session (reader, pump, credit window,
// a page that acknowledges every batch at once) beside a plain read loop on the same kind of
// pseudo-terminal. Both run `cat` of the same 100 MB file.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "cmd/pty/pty_state.h"
#include "platform/pty/pty.h"

namespace {

using namespace torvane;

constexpr std::size_t kBytes = 100'000'000;

// Written on first use and then shared by both benchmarks. The stream closes as the lambda ends,
// before a caller gets the path.
const std::string& payload_file() {
  static const std::string path = [] {
    std::string file = (std::filesystem::temp_directory_path() / "torvane-pty-bench.bin").string();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, 'x');
    for (std::size_t i = 0; i < 64; ++i) block[i * 1000] = '\n';
    // The last block is cut to fit: 95 blocks of 1,048,576 bytes make 99,614,720, and the final
    // write adds the remaining 385,280.
    for (std::size_t done = 0; done < kBytes; done += block.size()) out.write(block.data(), std::min(block.size(), kBytes - done));
    return file;
  }();
  return path;
}

// A page that takes every batch and acknowledges it at once.
class AckingShell final : public Shell {
 public:
  explicit AckingShell(PtyState& state) : state_(state) {}
  // Runs the work at once on the calling thread, as there is no UI loop here to post to.
  void post_ui(std::function<void()> work) override { work(); }
  bool on_ui_thread() const override { return false; }
  bool emit(std::string_view event, std::string) override {
    if (event == "pty-exit") {
      std::lock_guard lock(mutex_);
      exited_ = true;
      done_.notify_all();
    }
    return true;
  }
  bool channel_send(std::uint32_t, std::string bytes) override {
    received_ += bytes.size();
    // The session is looked up for each batch, and a batch whose session is no longer found is
    // counted but not acknowledged.
    if (auto shared = find_pty_session(state_, "pty-bench")) acknowledge_pty_output(*shared, bytes.size());
    return true;
  }
  void channel_release(std::uint32_t) override {}
  bool window_exists() override { return false; }
  bool window_show() override { return false; }
  bool window_hide() override { return false; }
  bool window_unminimise() override { return false; }
  bool window_minimise() override { return false; }
  bool window_visible() override { return false; }
  bool window_focus() override { return false; }
  void request_exit(std::optional<int>) override {}
  Result<void> create_tray(TrayMenu) override { return {}; }
  std::optional<std::string> message_blocking(const MessageDialog&) override { return std::nullopt; }

  // The flag covers an exit that comes before the wait begins. Clearing it makes the next
  // iteration wait for its own session's exit.
  void wait_exit() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return exited_; });
    exited_ = false;
  }
  std::size_t received_ = 0;

 private:
  PtyState& state_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool exited_ = false;
};

void BM_TerminalSession(benchmark::State& state) {
  // Declared in order of dependence: the terminals use the loop and the shell refers to the
  // terminals, so destruction runs the other way round.
  IoLoop io;
  PtyState terminals(io);
  AckingShell shell(terminals);
  const PtyCommand command{"cat", {payload_file()}, {}};
  for (auto _ : state) {
    shell.received_ = 0;
    if (!spawn_pty_session(shell, terminals, "pty-bench", command, 200, 50, 1)) state.SkipWithError("spawn failed");
    shell.wait_exit();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["received"] = static_cast<double>(shell.received_);
}

void BM_PlainPtyRead(benchmark::State& state) {
  const PtyCommand command{"cat", {payload_file()}, {}};
  std::string buffer(16'384, '\0');
  const auto sessions = std::make_shared<TerminalSessions>();
  for (auto _ : state) {
    auto pair = open_pty(PtySize{50, 200});
    auto child = spawn_in_pty(*pair, command, sessions);
    // The reader takes over the descriptor it is given, so it gets a duplicate and the child keeps
    // its own for the wait at the end.
    auto pidfd = dup_fd(child->pidfd());
    PtyReader reader(std::move(pair->master), std::move(*pidfd));
    std::size_t received = 0;
    // Read as fast as the terminal gives, waiting on its readiness between reads (5 s at most).
    const auto ready = reader.readiness();
    if (!ready) state.SkipWithError("no readiness");
    while (ready) {
      std::size_t got = 0;
      const PtyReader::Step step = reader.read_now(std::span<char>(buffer.data(), buffer.size()), got);
      if (step == PtyReader::Step::End) break;
      if (step == PtyReader::Step::Chunk) {
        received += got;
        // After a chunk it reads again without polling; poll is reached only when a read gave
        // neither data nor the end.
        continue;
      }
      pollfd wait{ready->get(), POLLIN, 0};
      // A timeout or a poll error ends the loop, so a silent child can't hold up the run for ever.
      if (::poll(&wait, 1, 5000) <= 0) break;
    }
    (void)child->wait(torvane::kPtyReapBound);
    state.counters["received"] = static_cast<double>(received);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// Three fixed iterations, since each moves 100 MB, in wall time because `cat` works in another
// process.
BENCHMARK(BM_TerminalSession)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainPtyRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
