// The agent server through real loopback sockets: its routes below its scope behind its token,
// and what a request still running past the exit uses of the application.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/etapi/server/etapi_app.h"
#include "cmd/etapi/server/server.h"
#include "cmd/etapi/server_uses.h"
#include "cmd/notes/notes_state.h"
#include "core/shell_outlet.h"
#include "lib/http/api_error.h"
#include "lib/http/http_client.h"

namespace torvane::etapi {
namespace {

using testing::free_port;
using testing::HttpReply;

constexpr const char* kToken = "s3cret";

std::string auth() { return std::string("Authorization: Bearer ") + kToken + "\r\n"; }

// A request that waits until the test releases it, then uses the application's side, as a
// store route does.
struct SlowGate {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool release_sent = false;
  void open() {
    if (!release_sent) release.set_value();
    release_sent = true;
  }
};

EtapiRouteRows test_routes(std::shared_ptr<SlowGate> gate) {
  EtapiRouteRows routes;
  routes.push_back({.method = http::verb::get, .path_template = "/test/slow", .body = BodyKind::None,
                    .handler = [gate](EtapiRequest& request) -> boost::asio::awaitable<HttpResponse> {
                      // Named before the co_await: g++ 12 may destroy a temporary inside a co_await twice.
                      auto job = [gate, state = request.state] {
                        gate->entered.set_value();
                        gate->released.wait();
                        if (state->stores.notes) state->stores.notes->with_lock([](NotesState&) {});
                        if (state->app) state->app->emit("test-slow-done", "null");
                        return 1;
                      };
                      auto done = co_await run_blocking(request.pool, std::move(job));
                      if (!done) co_return blocking_failure_response(done.error());
                      co_return json_response("\"finished\"");
                    }});
  return routes;
}

// The agent's routes answer below "/etapi" and only to the token it was started with.
TEST(AgentServer, ItsRoutesLieBelowItsScopeBehindItsToken) {
  testing::TestServerUses app;
  auto slot = std::make_shared<HttpStopSlot>();
  ThreadOwner server_threads{"agent server"};
  const std::uint16_t port = free_port();
  ASSERT_TRUE(start_etapi_server(server_threads, app.events(), app.stores(), "127.0.0.1", port, kToken, slot));
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::string invalid = R"({"code":"unauthorized","error":"invalid token"})";
  const std::string info = R"({"api_version":"3","app":"torvane","pvx":true,"version":"0.9.1"})";
  const std::vector<Case> cases = {
      {"GET /etapi/app-info HTTP/1.1\r\nHost: x\r\n\r\n", 401, invalid},
      {"GET /etapi/app-info HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n\r\n", 401, invalid},
      {"GET /etapi/app-info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 200, info},
      {"GET /app-info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto reply = testing::exchange(port, c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }
  slot->stop();
}

// Store work that outlasts even the exit's bound: its thread is reported and left, and the
// work, released once the application's side has let go, still finds live notes and an outlet
// that takes no more events.
TEST(ServerExit, WorkOutlastingTheBoundUsesWhatTheServerHolds) {
  auto app = std::make_unique<testing::TestServerUses>();
  auto slow = std::make_shared<SlowGate>();
  auto slot = std::make_shared<HttpStopSlot>();
  const std::uint16_t port = free_port();
  auto ended = std::make_shared<std::promise<void>>();
  auto thread_ended = ended->get_future();
  {
    ThreadOwner server_threads{"agent server"};
    EtapiServerOptions options;
    options.extra_routes = test_routes(slow);
    options.http.hooks.on_thread_end = [ended] { ended->set_value(); };
    ASSERT_TRUE(start_etapi_server(server_threads, app->events(), app->stores(), "127.0.0.1", port, kToken, slot, std::move(options)));
    std::future<std::optional<HttpReply>> request = std::async(std::launch::async, [port] {
      return testing::exchange(port, "GET /etapi/test/slow HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n");
    });
    slow->entered.get_future().wait();
    ::testing::internal::CaptureStderr();
    server_threads.stop();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "torvane: a agent server thread did not stop within 2000 ms; left to the exit\n");
    // Cut off: the client hears no answer.
    EXPECT_FALSE(request.get());
  }
  app.reset();
  slow->open();
  thread_ended.wait();
}

}  // namespace
}  // namespace torvane::etapi
