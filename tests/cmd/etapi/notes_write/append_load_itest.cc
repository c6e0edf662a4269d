// 200 agents appending to one note at the same moment, each over its own connection: every
// append is answered, every line arrives exactly once, and the note file is whole throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/etapi/agent_fixture.h"
#include "cmd/notes/note_file.h"

namespace torvane::etapi {
namespace {

// Sends 200 patch requests to one note from as many client threads. The clients wait at a shared
// gate until each is connected, while a separate thread keeps parsing the note file on disk. After
// the joins, the statuses, the lines of the final file and the events sent to the shell are
// compared with the client count.
class AppendLoadTest : public testing::AgentFixture {};

TEST_F(AppendLoadTest, TwoHundredConcurrentAppendsAllLand) {
  constexpr int kClients = 200;
  write_index(json::Value::array({entry("n1", "Log")}));
  write_tab("n1", "Log", "start");

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string text = testing::read_file(tab("n1"));
      // A read that comes back empty is skipped; other text that does not parse counts as a
      // half-written file.
      if (!text.empty() && !parse_note_file(text)) ++torn;
    }
  });

  // Every client connects first, then all send together.
  std::mutex mutex;
  std::condition_variable go;
  int ready = 0;
  std::vector<int> statuses(kClients, 0);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      testing::RawConnection connection(port_);
      const std::string body = R"([{"op":"append","text":"line )" + std::to_string(c) + R"("}])";
      const std::string bytes = "POST /etapi/notes/n1/patch HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                std::string(testing::kAgentToken) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
      {
        std::unique_lock lock(mutex);
        ++ready;
        go.notify_all();
        // The last client finds ready at 200 and passes without waiting; its notify_all wakes the
        // rest, who recheck the count under the lock.
        go.wait(lock, [&] { return ready == kClients; });
      }
      connection.send(bytes);
      auto reply = connection.read();
      // Slots exist beforehand and each thread writes its own, so no lock is needed; -1 marks a
      // missing reply.
      statuses[static_cast<std::size_t>(c)] = reply ? reply->status : -1;
    });
  }
  for (auto& client : clients) client.join();
  stop = true;
  reader.join();

  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(statuses[static_cast<std::size_t>(c)], 200) << "client " << c;
  }
  EXPECT_EQ(torn.load(), 0);
  auto note = parse_note_file(testing::read_file(tab("n1")));
  ASSERT_TRUE(note);
  const std::string& content = note->content;
  std::vector<std::string> lines;
  // The <= lets a newline at the very end yield one more empty line, which the count of 201 would
  // then catch.
  for (std::size_t at = 0; at <= content.size();) {
    std::size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), std::size_t(kClients + 1)) << content;
  EXPECT_EQ(lines.front(), "start");
  std::set<std::string> appended(lines.begin() + 1, lines.end());
  EXPECT_EQ(appended.size(), std::size_t(kClients));
  for (int c = 0; c < kClients; ++c) {
    EXPECT_TRUE(appended.contains("line " + std::to_string(c))) << c;
  }
  EXPECT_EQ(uses_.shell.events().size(), std::size_t(kClients));
}

}  // namespace
}  // namespace torvane::etapi
