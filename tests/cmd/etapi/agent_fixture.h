// A running agent server over a scratch data folder, for the tests of the note routes: APPDATA
// points at the folder, the server has notes and a trust store of its own, which start empty, and requests go
// through a real loopback socket.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "cmd/etapi/server/server.h"
#include "cmd/etapi/server_uses.h"
#include "lib/http/http_client.h"
#include "support/blocked_writes.h"
#include "support/temp_dir.h"
#include "util/json_write.h"

namespace torvane::testing {

inline constexpr const char* kAgentToken = "agent-token";

class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("APPDATA", root_.path().c_str(), 1);
    std::filesystem::create_directories(tabs());
    port_ = free_port();
    etapi::EtapiServerOptions options;
    auto ended = std::make_shared<std::promise<void>>();
    ended_ = ended->get_future().share();
    options.http.hooks.on_thread_end = [ended] { ended->set_value(); };
    configure(options);
    auto started = etapi::start_etapi_server(server_threads_, uses_.events(), uses_.stores(), "127.0.0.1", port_, kAgentToken, slot_, std::move(options));
    ASSERT_TRUE(started) << started.error().message;
  }
  // A fixture's own changes to how the server starts.
  virtual void configure(etapi::EtapiServerOptions&) {}

  void TearDown() override {
    if (slot_->stop()) ended_.wait();
    ::unsetenv("APPDATA");
  }

  // The notes the server reads and writes, as an application holds them.
  NotesLock& notes_lock() { return *uses_.notes; }
  std::filesystem::path data() const { return root_.path() / "torvane"; }
  std::filesystem::path tabs() const { return data() / "tabs"; }
  std::filesystem::path tab(const std::string& id) const { return tabs() / (id + ".json"); }
  std::filesystem::path index_path() const { return data() / "session_index.json"; }

  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A tab file with that title and content and nothing else.
  void write_tab(const std::string& id, const std::string& title, const std::string& content) {
    json::Value note = json::Value::object();
    note["title"] = title;
    note["content"] = content;
    write(tab(id), json::write_compact(note));
  }
  // An index entry: {id, title, file_path} plus the given members.
  static json::Value entry(const std::string& id, const std::string& title, const std::string& file_path = "",
                           json::Value extra = json::Value::object()) {
    json::Value value = extra;
    value["id"] = id;
    value["title"] = title;
    value["file_path"] = file_path;
    return value;
  }
  void write_index(const json::Value& entries) { write(index_path(), json::write_compact(entries)); }

  // One request over a fresh connection; `extra` holds whole header lines.
  HttpReply request(const std::string& method, const std::string& target, const std::string& extra = "",
                    const std::string& body = "", bool authorised = true) {
    const std::string bytes =
        request_bytes(method, target, authorised ? std::optional<std::string>(kAgentToken) : std::nullopt, extra, body);
    auto reply = torvane::testing::exchange(port_, bytes);
    EXPECT_TRUE(reply) << bytes;
    return reply.value_or(HttpReply{});
  }
  HttpReply get(const std::string& target, const std::string& extra = "") { return request("GET", target, extra); }
  HttpReply send_json(const std::string& method, const std::string& target, const std::string& body) {
    return request(method, target, "Content-Type: application/json\r\n", body);
  }

  // The atomic write `ahead` writes from now (0 the next one) fails at its temporary file.
  void block_atomic_write(const std::filesystem::path& target, std::uint64_t ahead = 0) {
    torvane::testing::block_atomic_write(target, ahead);
  }
  // The events sent so far, as "action id" texts.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& event : uses_.shell.events()) {
      EXPECT_EQ(event.name, "etapi-note-changed");
      auto payload = json::read_value(event.payload);
      if (payload) out.push_back((*payload)["action"].get<std::string>() + " " + (*payload)["id"].get<std::string>());
    }
    return out;
  }
  std::string file(const std::filesystem::path& path) const { return read_file(path); }

  static std::string not_found() { return R"({"code":"not_found","error":"not found"})"; }
  static std::string invalid(const std::string& detail) {
    std::string out = R"({"code":"invalid","error":)";
    json::append_json_string(out, detail);
    return out + "}";
  }

  TempDir root_;
  testing::TestServerUses uses_{DataFolder(root_.path() / "torvane")};
  std::shared_ptr<http::HttpStopSlot> slot_ = std::make_shared<http::HttpStopSlot>();
  ThreadOwner server_threads_{"agent server"};
  std::uint16_t port_ = 0;
  std::shared_future<void> ended_;
};

}  // namespace torvane::testing
