// Many agents at once: concurrent creates through real connections while the page keeps
// saving its own index and a reader keeps reading the files. Nothing may be lost, doubled or
// seen half written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/etapi/agent_fixture.h"
#include "cmd/notes/note_file.h"
#include "cmd/notes/session_tab.h"
#include "cmd/notes/tab_commands.h"
#include "cmd/notes/tab_meta.h"

namespace torvane::etapi {
namespace {

using testing::HttpReply;

class NoteLoadTest : public testing::AgentFixture {
 protected:
  // Every file of the data folder parses, whatever moment it is read at.
  void check_files_whole(std::atomic<bool>& stop, std::atomic<int>& torn) {
    while (!stop.load()) {
      if (auto index = testing::read_file(index_path()); !index.empty() && !parse_session_index(index)) ++torn;
      std::error_code ignored;
      for (const auto& item : std::filesystem::directory_iterator(tabs(), ignored)) {
        if (item.path().extension() != ".json") continue;  // temporary files are hidden names
        const std::string text = testing::read_file(item.path());
        if (!text.empty() && !parse_note_file(text)) ++torn;
      }
    }
  }
};

TEST_F(NoteLoadTest, ConcurrentCreatesLoseNothingWhileThePageSaves) {
  write_index(json::Value::array({entry("page1", "Page")}));
  write_tab("page1", "Page", "x");
  constexpr int kClients = 40;
  constexpr int kPerClient = 10;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] { check_files_whole(stop, torn); });
  std::thread page([&] {
    // The page knows only its own tab and saves its index over and over.
    while (!stop.load()) {
      EXPECT_TRUE(save_session_index(notes_lock(), {TabMeta{.id = "page1", .title = "Page", .file_path = ""}}));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::vector<std::string>> ids(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      testing::RawConnection connection(port_);
      for (int i = 0; i < kPerClient; ++i) {
        const std::string body = R"({"title":"n)" + std::to_string(c) + "-" + std::to_string(i) + R"("})";
        connection.send("POST /etapi/notes HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(testing::kAgentToken) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        auto reply = connection.read();
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 201) << reply->body;
        ids[c].push_back((*json::read_value(reply->body))["id"].get<std::string>());
      }
    });
  }
  for (auto& client : clients) client.join();
  stop = true;
  page.join();
  reader.join();
  EXPECT_EQ(torn.load(), 0);

  std::set<std::string> created;
  for (const auto& list : ids) created.insert(list.begin(), list.end());
  ASSERT_EQ(created.size(), std::size_t(kClients * kPerClient));
  // The page's last save kept every agent note, and the file says the same as the cache.
  auto index = parse_session_index(testing::read_file(index_path()));
  ASSERT_TRUE(index);
  std::set<std::string> indexed;
  for (const TabMeta& item : *index) indexed.insert(item.id);
  EXPECT_EQ(index->size(), created.size() + 1);
  for (const std::string& id : created) {
    EXPECT_TRUE(indexed.contains(id)) << id;
    EXPECT_TRUE(std::filesystem::exists(tab(id))) << id;
  }
  std::multiset<std::string> announced;
  for (const auto& event : uses_.shell.events()) announced.insert(event.payload);
  EXPECT_EQ(announced.size(), created.size());
  for (const std::string& id : created) {
    EXPECT_EQ(announced.count(R"({"id":")" + id + R"(","action":"created"})"), 1u) << id;
  }
}

}  // namespace
}  // namespace torvane::etapi
