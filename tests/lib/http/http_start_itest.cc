// A server's start: the bind and its failures, the address texts it resolves, the report the
// starter waits for and a launch that comes up after the starter gave up.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lib/http/bind_address.h"
#include "lib/http/http_client.h"
#include "lib/http/http_server.h"
#include "lib/http/start_report.h"

namespace torvane::http {
namespace {

using testing::free_port;

constexpr const char* kToken = "s3cret";

// Returns a whole header line with its own CRLF, so a request that places it last needs just one
// more "\r\n" to end the head.
std::string auth() { return std::string("Authorization: Bearer ") + kToken + "\r\n"; }

// A server with one route, GET {scope}/info.
HttpServerParts info_server() {
  // The route is added without a scope; with `options.scope` set to "/api" it answers at
  // "/api/info", as the localhost test shows.
  return {kToken, [](RouteTable& routes, const std::string&) {
            routes.add({.method = http::verb::get, .path_template = "/info", .body = BodyKind::None,
                        .handler = [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
                          co_return make_response(http::status::ok, "{}");
                        }});
          }};
}

class StartTest : public ::testing::Test {
 protected:
    std::shared_ptr<HttpStopSlot> slot = std::make_shared<HttpStopSlot>();
  ThreadOwner server_threads{"HTTP server"};
};

TEST_F(StartTest, PortInUse) {
  const std::uint16_t port = free_port();
  boost::asio::io_context io;
  // The constructor opens, binds and listens at once, so the port is taken although `io` never
  // runs. `holder` has to stay alive across the start below, or the port would be free again.
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), port});
  auto started = start_http_server(server_threads, info_server(), "127.0.0.1", port, slot);
  ASSERT_FALSE(started);
  // 98 is EADDRINUSE on Linux, so this exact text ties the test to that platform.
  EXPECT_EQ(started.error().message,
            "Cannot bind 127.0.0.1:" + std::to_string(port) + ": Address already in use (os error 98)");
  EXPECT_FALSE(slot->running());
}

TEST_F(StartTest, UnresolvableHost) {
  const std::uint16_t port = free_port();
  // The top-level name "invalid" is reserved and never resolves in public DNS.
  auto started = start_http_server(server_threads, info_server(), "no-such-host.invalid", port, slot);
  ASSERT_FALSE(started);
  // Only the prefix is compared, because the resolver's own wording after it can differ between
  // systems.
  EXPECT_TRUE(started.error().message.starts_with("Cannot bind no-such-host.invalid:" + std::to_string(port) + ": "))
      << started.error().message;
  EXPECT_FALSE(slot->running());
}

TEST_F(StartTest, LocalhostBindsEveryAddressItResolvesTo) {
  const std::uint16_t port = free_port();
  std::promise<void> ended;
  HttpStartOptions options;
  options.scope = "/api";
  // The hook holds `ended` by reference, so the test waits for it after stop(); returning earlier
  // could let the server thread set a promise that no longer exists.
  options.hooks.on_thread_end = [&] { ended.set_value(); };
  ASSERT_TRUE(start_http_server(server_threads, info_server(), "localhost", port, slot, std::move(options)));
  auto addresses = resolve_bind_address("localhost:" + std::to_string(port));
  ASSERT_TRUE(addresses);
  for (const auto& endpoint : *addresses) {
    SCOPED_TRACE(endpoint.address().to_string());
    testing::RawConnection connection(port, endpoint.address().to_string().c_str());
    connection.send("GET /api/info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n");
    auto reply = connection.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  slot->stop();
  ended.get_future().wait();
}

TEST_F(StartTest, ResolvesSocketAddressesAndHostNames) {
  auto v4 = resolve_bind_address("127.0.0.1:8080");
  ASSERT_TRUE(v4);
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ(v4->front().port(), 8080);
  auto v6 = resolve_bind_address("[::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->front().address().is_v6());
  // "::1:37840" is no socket address; split at the last ":" it still resolves.
  auto bare_v6 = resolve_bind_address("::1:37840");
  ASSERT_TRUE(bare_v6);
  ASSERT_FALSE(bare_v6->empty());
  EXPECT_EQ(bare_v6->front().port(), 37840);
  // 99999 is above 65535, the highest port a 16-bit number can hold.
  EXPECT_FALSE(resolve_bind_address("127.0.0.1:99999"));
}

// Two promises fix the order of events. The server thread binds, then blocks in `before_publish`
// until the 50 ms wait has run out and the start has returned its error. Only then may it publish,
// and it has to notice that nobody is waiting, end its thread and give the port back.
TEST_F(StartTest, ALaunchThatComesUpAfterTheTimeOutStopsItself) {
  const std::uint16_t port = free_port();
  std::promise<void> let_publish;
  // A shared_future can be copied, so the hook carries its own copy by value; a plain std::future
  // could only be moved into it.
  std::shared_future<void> publish_allowed = let_publish.get_future().share();
  std::promise<void> bound;
  std::promise<void> ended;
  HttpStartOptions options;
  options.wait = std::chrono::milliseconds(50);
  options.hooks.before_publish = [&, publish_allowed] {
    bound.set_value();
    publish_allowed.wait();
  };
  options.hooks.on_thread_end = [&] { ended.set_value(); };
  auto started = start_http_server(server_threads, info_server(), "127.0.0.1", port, slot, std::move(options));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "Server start timed out");
  bound.get_future().wait();  // the server holds the port and waits to publish
  let_publish.set_value();
  // The slot and the port are checked only once the thread reports its end; checked sooner, they
  // could still show the late launch on its way up or down.
  ended.get_future().wait();
  EXPECT_FALSE(slot->running());
  EXPECT_TRUE(testing::connection_refused(port));
}

TEST_F(StartTest, AThreadThatEndsWithoutAReportTimesOutAtOnce) {
  // A report channel closed unsent counts as the time-out, without waiting the full time.
  auto report = std::make_shared<StartReport>();
  { StartReportSender sender(report); }
  // The deadline lies an hour ahead, so a prompt result can come only from the sender's destructor
  // closing the channel, not from the clock.
  EXPECT_EQ(report->wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1)).error().message,
            "Server start timed out");
}

TEST_F(StartTest, AHostHoldingNulIsRefused) {
  const std::uint16_t port = free_port();
  auto started = start_http_server(server_threads, info_server(), std::string("127.0.0.1\0evil", 14), port, slot);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message.starts_with("Cannot bind ")) << started.error().message;
  EXPECT_TRUE(started.error().message.ends_with(": invalid socket address")) << started.error().message;
  EXPECT_FALSE(slot->running());
}

}  // namespace
}  // namespace torvane::http
