// A terminal's input side on a real pseudo-terminal whose other end nobody reads, so a large
// write waits for room.
#include "cmd/pty/pty_input.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>

#include <future>
#include <string>

namespace torvane {
namespace {

using namespace std::chrono_literals;

struct Terminal {
  std::shared_ptr<PtyWriter> writer;
  Fd slave;
};

// The slave is raw: every byte written arrives as it is, nothing is acted on.
Terminal open_terminal() {
  auto pair = open_pty(PtySize{});
  EXPECT_TRUE(pair);
  Fd slave(::open(pair->slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  termios modes{};
  ::tcgetattr(slave.get(), &modes);
  ::cfmakeraw(&modes);
  ::tcsetattr(slave.get(), TCSANOW, &modes);
  auto writer = PtyWriter::open(std::move(pair->master));
  EXPECT_TRUE(writer);
  return Terminal{std::move(*writer), std::move(slave)};
}

// Reads what has arrived on the slave until `needle` has been seen (or 30 s pass).
std::string read_until(int slave, std::string_view needle) {
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + 30s;
  char buffer[65536];
  while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd ready{slave, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t got = ::read(slave, buffer, sizeof buffer);
    if (got > 0) seen.append(buffer, static_cast<std::size_t>(got));
  }
  return seen;
}

// A write left waiting while nothing reads: true once it has waited 200 ms without answering.
bool waits(std::future<Result<PtyWriter::Wrote>>& write) { return write.wait_for(200ms) == std::future_status::timeout; }

TEST(PtyInput, ACtrlCCutsAWaitingPasteShortAndGoesIn) {
  Terminal t = open_terminal();
  auto paste = std::async(std::launch::async, [&] { return t.writer->write(std::string(1 << 20, 'p')); });
  ASSERT_TRUE(waits(paste));
  auto interrupt = std::async(std::launch::async, [&] { return t.writer->write("\x03"); });
  ASSERT_EQ(paste.wait_for(30s), std::future_status::ready);
  auto cut = paste.get();
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, PtyWriter::Wrote::Interrupted);
  // Once the terminal takes input again the Ctrl-C arrives, after what the paste had put in.
  const std::string seen = read_until(t.slave.get(), "\x03");
  EXPECT_LT(seen.size(), std::size_t{1} << 20);
  EXPECT_EQ(seen.find_first_not_of('p'), seen.size() - 1);
  ASSERT_EQ(interrupt.wait_for(30s), std::future_status::ready);
  auto sent = interrupt.get();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, PtyWriter::Wrote::All);
  // A later write goes in whole.
  auto later = std::async(std::launch::async, [&] { return t.writer->write("after"); });
  EXPECT_NE(read_until(t.slave.get(), "after").find("after"), std::string::npos);
  EXPECT_EQ(*later.get(), PtyWriter::Wrote::All);
}

TEST(PtyInput, TheSessionsEndEndsAWaitingWrite) {
  Terminal t = open_terminal();
  auto paste = std::async(std::launch::async, [&] { return t.writer->write(std::string(1 << 20, 'p')); });
  ASSERT_TRUE(waits(paste));
  t.writer->close();
  ASSERT_EQ(paste.wait_for(30s), std::future_status::ready);
  auto ended = paste.get();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, PtyWriter::Wrote::Closed);
  auto after = t.writer->write("x");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, PtyWriter::Wrote::Closed);
}

}  // namespace
}  // namespace torvane
