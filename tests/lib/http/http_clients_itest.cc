// The HTTP server on the tests' own routes as the clients agents are built on use it: Python's
// requests, httpx (HTTP/1.1 and HTTP/2) and aiohttp, Node's fetch, Go's net/http, wget and curl,
// each through a whole scenario with its refusals on kept-alive connections; bodies that stop
// arriving or trickle in; and a thousand trickling bodies beside clients that must still be
// answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "lib/http/server_fixture.h"
#include "support/command_output.h"
#include "support/driver.h"
#include "support/go_client.h"
#include "support/temp_dir.h"
#include "util/json_write.h"

namespace torvane::http {
namespace {

// Debian's own interpreter, where its packaged clients live (another python3 may come first on
// the path).
constexpr const char* kPython = "/usr/bin/python3";

std::string client_script(const std::string& name) {
  return std::string(TORVANE_SOURCE_DIR) + "/tests/lib/http/clients/" + name;
}

// {"code":"invalid","error":detail}, written by the JSON writer rather than the server's own.
std::string invalid(const std::string& detail) {
  return json::write_compact(json::Value{{"code", "invalid"}, {"error", detail}});
}

class HttpClients : public testing::HttpServerFixture {
 protected:
  void SetUp() override { start(); }
  std::string auth() const { return std::string("'Authorization: Bearer ") + testing::kServerToken + "'"; }
  // The same header as HTTPie writes a request item.
  std::string auth_item() const { return std::string("'Authorization:Bearer ") + testing::kServerToken + "'"; }
  // A JSON body of 20 MiB, far past the 2 MiB limit.
  std::string big_body() {
    const auto path = scratch_.path() / "big.json";
    if (!std::filesystem::exists(path)) {
      testing::write_file(path, R"({"title":"big","content":")" + std::string(20 << 20, 'x') + "\"}");
    }
    return path.string();
  }
  testing::TempDir scratch_;
};

TEST_F(HttpClients, PythonClientsCompleteTheScenarioAndItsRefusals) {
  if (!std::filesystem::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  const auto run = testing::run_command(std::string(kPython) + " " + client_script("python_clients.py") + " " +
                                        std::to_string(port_) + " " + testing::kServerToken + " 2>&1");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
}

TEST_F(HttpClients, GoNetHttpCompletesTheScenarioAndItsRefusals) {
  if (!testing::have_tool("go")) GTEST_SKIP() << "no go";
  const auto run =
      testing::run_go(client_script("go_client.go"), std::to_string(port_) + " " + testing::kServerToken);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
}

TEST_F(HttpClients, NodeFetchCompletesTheScenarioAndItsRefusals) {
  if (!testing::have_tool("node")) GTEST_SKIP() << "no node";
  const auto run = testing::run_command("node " + client_script("node_fetch.mjs") + " " + std::to_string(port_) + " " +
                                        testing::kServerToken + " 2>&1");
  EXPECT_EQ(run.status, 0) << run.out;
}

TEST_F(HttpClients, WgetAndCurlGetTheAnswerToAnUploadOverTheLimit) {
  if (!testing::have_tool("wget") || !testing::have_tool("curl")) GTEST_SKIP() << "wget or curl missing";
  const std::string declared = R"({"code":"invalid","error":"JSON payload ()" +
                               std::to_string(std::filesystem::file_size(big_body())) +
                               R"( bytes) is larger than allowed (limit: 2097152 bytes)."})";
  const std::string overflow = R"({"code":"invalid","error":"JSON payload has exceeded limit (2097152 bytes)."})";
  // wget exits 8 for an error answer, whose body it still prints.
  const auto wget = testing::run_command("wget -q -O - --content-on-error --header=" + auth() +
                                         " --header='Content-Type: application/json' --post-file=" + big_body() + " " +
                                         url("/api/items"));
  EXPECT_EQ(wget.status, 8);
  EXPECT_EQ(wget.out, declared);
  struct Case {
    const char* name;
    std::string options;
    std::string body;
  };
  const Case cases[] = {
      {"with a length, waiting for 100-continue", "-H 'Expect: 100-continue'", declared},
      {"with a length, not waiting", "-H 'Expect:'", declared},
      {"chunked", "-H 'Transfer-Encoding: chunked'", overflow},
  };
  for (const Case& c : cases) {
    const auto curl = testing::run_command("curl -sS -w '\\n%{http_code}' -H " + auth() +
                                           " -H 'Content-Type: application/json' " + c.options + " --data-binary @" +
                                           big_body() + " " + url("/api/items") + " 2>&1");
    EXPECT_EQ(curl.status, 0) << c.name << ": " << curl.out;
    EXPECT_EQ(curl.out, c.body + "\n400") << c.name;
  }
}

TEST_F(HttpClients, HttpieGetsTheAnswerToAnUploadOverTheLimit) {
  if (!testing::have_tool("http")) GTEST_SKIP() << "no HTTPie";
  const std::string declared = R"({"code":"invalid","error":"JSON payload ()" +
                               std::to_string(std::filesystem::file_size(big_body())) +
                               R"( bytes) is larger than allowed (limit: 2097152 bytes)."})";
  const std::string overflow = R"({"code":"invalid","error":"JSON payload has exceeded limit (2097152 bytes)."})";
  const std::pair<const char*, std::string> cases[] = {{"", declared}, {"--chunked", overflow}};
  for (const auto& [options, body] : cases) {
    // --check-status: an answer of 4xx exits 4, its body still printed (the warning goes to the
    // error stream).
    const auto run = testing::run_command(std::string("http --ignore-stdin --check-status --print=b --pretty=none ") +
                                          options + " POST " + url("/api/items") + " " + auth_item() +
                                          " Content-Type:application/json @" + big_body() + " 2>/dev/null");
    EXPECT_EQ(run.status, 4) << options << ": " << run.out;
    EXPECT_EQ(run.out, body) << options;
  }
}

// An answer to HEAD ends at its head, a refusal's too: on a kept-alive connection the next
// answer is read whole; where the refusal closes, nothing follows the head.
TEST_F(HttpClients, AnAnswerToHeadEndsAtItsHead) {
  struct Case {
    const char* name;
    std::string head;
    int status;
    bool closes;
  };
  const std::string token = std::string("Authorization: Bearer ") + testing::kServerToken + "\r\n";
  const Case cases[] = {
      {"no token", "HEAD /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 401, false},
      {"a wrong token", "HEAD /api/items/a HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer x\r\n\r\n", 401, false},
      {"a route's path", "HEAD /api/items/a HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "\r\n", 404, false},
      {"no host", "HEAD /api/items/a HTTP/1.1\r\n" + token + "\r\n", 400, true},
      {"a head too large", "HEAD /api/items/a HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Large: " + std::string(20000, 'b') +
                               "\r\n" + token + "\r\n",
       431, true},
      {"a transfer coding it cannot undo",
       "HEAD /api/items/a HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: compress, chunked\r\n" + token + "\r\n",
       501, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawConnection connection(port_);
    connection.send(c.head);
    const auto head = connection.read(/*head_request=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, c.status);
    if (c.closes) {
      EXPECT_TRUE(connection.closed_by_server());
      continue;
    }
    connection.send("GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "\r\n");
    const auto next = connection.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_TRUE(next->body.starts_with("{")) << next->body;
  }
}

// The times a client takes over a body, shortened so the test need not wait for the server's own.
class SlowBodies : public testing::HttpServerFixture {
 protected:
  void SetUp() override { start(); }
  void configure(HttpStartOptions& options) override {
    ConnectionTimes times;
    times.body_idle = std::chrono::seconds(1);
    times.body_total = std::chrono::seconds(3);
    options.hooks.times = times;
  }
};

TEST_F(SlowBodies, ABodyThatStopsOrTakesTooLongIsAnsweredAndClosed) {
  struct Case {
    const char* name;
    std::chrono::milliseconds pace;  // between the bytes of the body, none: it stops after one
    std::string detail;
  };
  const Case cases[] = {
      {"stops", std::chrono::milliseconds(0), "the body stopped arriving (no byte for 1 s)"},
      {"trickles past the total", std::chrono::milliseconds(300), "the body took longer than 3 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawConnection connection(port_);
    connection.send(std::string("PUT /api/items/n1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ") +
                    testing::kServerToken + "\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{");
    if (c.pace.count() > 0) {
      // Sent from beside the reader, which waits for the answer meanwhile.
      std::thread pacer([&] {
        for (int i = 0; i < 30 && connection.try_send(" "); ++i) std::this_thread::sleep_for(c.pace);
      });
      const auto reply = connection.read();
      pacer.join();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 408);
      EXPECT_EQ(reply->body, invalid("Error that occur during reading payload: " + c.detail));
    } else {
      const auto reply = connection.read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 408);
      EXPECT_EQ(reply->body, invalid("Error that occur during reading payload: " + c.detail));
    }
    EXPECT_TRUE(connection.closed_by_server());
  }
  EXPECT_EQ(get("/api/items/n1").status, 200);
  EXPECT_EQ(log_->bodies_taken, 0);
}

// The descriptors a server may open, lowered for the server this fixture starts (and put back
// after), so that a thousand connections could take them all.
class CrowdedServer : public testing::HttpServerFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_max, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    start();
  }
  void TearDown() override {
    if (trickler_ > 0) ::kill(trickler_, SIGTERM);
    HttpServerFixture::TearDown();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  rlimit saved_{};
  pid_t trickler_ = -1;
  testing::TempDir scratch_;
};

TEST_F(CrowdedServer, AThousandTricklingBodiesLeaveOtherClientsTheirAnswers) {
  if (!std::filesystem::exists(kPython) || !testing::have_tool("curl")) GTEST_SKIP() << "python3 or curl missing";
  // The rest of the program opens descriptors of its own all along (a save, a terminal, a
  // watch): however many clients come, not one of those opens may be refused.
  std::atomic<int> refused_opens{0};
  std::jthread program([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ++refused_opens;
      } else {
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const auto ready = scratch_.path() / "ready";
  const auto started = testing::run_command(std::string(kPython) + " " + client_script("trickle.py") + " " +
                                            std::to_string(port_) + " " + testing::kServerToken + " 1000 60 " +
                                            testing::shell_quote(ready.string()) + " >/dev/null 2>&1 & echo $!");
  ASSERT_EQ(started.status, 0);
  trickler_ = std::stoi(started.out);
  for (int i = 0; i < 600 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(ready)) << "the trickling clients did not start";
  std::this_thread::sleep_for(std::chrono::seconds(1));  // every connection is taken by now
  // A read and a write with a body of its own, each answered within a generous bound.
  const std::string base = "curl -sS -m 10 -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " +
                           std::string(testing::kServerToken) + "' ";
  const std::string where = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(testing::run_command(base + where + "/api/info 2>&1").out, "200");
  EXPECT_EQ(testing::run_command(base + "-H 'Content-Type: application/json' --data '{\"title\":\"t\"}' " + where +
                                 "/api/items 2>&1")
                .out,
            "201");
  program.request_stop();
  program.join();
  EXPECT_EQ(refused_opens.load(), 0) << "the clients took descriptors the rest of the program needed";
}

}  // namespace
}  // namespace torvane::http
