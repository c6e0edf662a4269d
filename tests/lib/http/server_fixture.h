// A running HTTP server on the library alone: a small route table of the tests' own below
// "/api", a free loopback port, and requests through a real socket.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/http/api_error.h"
#include "lib/http/blocking_pool.h"
#include "lib/http/http_client.h"
#include "lib/http/http_server.h"
#include "util/json.h"
#include "util/json_write.h"

namespace torvane::testing {

inline constexpr const char* kServerToken = "s3cret";
inline constexpr const char* kServerScope = "/api";

inline std::string auth_line(const std::string& token = kServerToken) { return "Authorization: Bearer " + token + "\r\n"; }

inline http::HttpResponse json_answer(std::string body, http::status status = http::status::ok) {
  http::HttpResponse response = http::make_response(status, std::move(body));
  response.set(http::field::content_type, "application/json");
  return response;
}

// What the test routes saw, and the one request they hold until the test lets it go.
struct RouteLog {
  std::atomic<int> bodies_taken{0};  // runs of the handlers of routes that read a body
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag release_once;
  // What the held request touches once released: shared with it, never borrowed.
  std::shared_ptr<std::string> held_value = std::make_shared<std::string>("finished");

  void open() {
    std::call_once(release_once, [this] { release.set_value(); });
  }
};

// The table (below the scope):
//   GET /info               200 {"name":"test server"}
//   GET /target             the target, path and query the handler was given
//   GET /items/{id}         the decoded id as a JSON text
//   POST /items             JSON body: 201 and the body written back (members in byte order)
//   PUT|DELETE /items/{id}  JSON body: 200 and the body written back
//   PUT /items/{id}/raw     raw body: 200 and its decoded size
//   GET /slow               held on the blocking pool until `RouteLog::open`
//   GET /bytes/{size}       `size` bytes of pattern_bytes (text/plain)
//   GET /unchanged          304 with an ETag and no body
//   GET /claims/{length}    "abc" under a Content-Length field of the route's own saying `length`
// A body whose every byte tells its place, so a byte lost, doubled or moved shows.
inline std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at < size; ++at) bytes[at] = static_cast<char>('a' + (at * 7 + at / 251) % 26);
  return bytes;
}

inline http::RouteRows test_routes(std::shared_ptr<RouteLog> log) {
  using http::BodyKind;
  using http::HttpRequest;
  using http::HttpResponse;
  using Handler = http::RouteHandler;
  http::RouteRows routes;
  auto add = [&](http::verb method, std::string_view path, BodyKind body, Handler handler) {
    routes.push_back({.method = method, .path_template = path, .body = body, .handler = std::move(handler)});
  };
  auto echo = [log](http::status status) -> Handler {
    return [log, status](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
      ++log->bodies_taken;
      co_return json_answer(json::write_compact(json::value_from_node(*request.json)), status);
    };
  };
  add(http::verb::get, "/info", BodyKind::None, [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
    co_return json_answer(R"({"name":"test server"})");
  });
  add(http::verb::get, "/target", BodyKind::None, [](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
    json::Value seen = {{"target", std::string(request.head.target())},
                        {"path", std::string(request.path)},
                        {"query", std::string(request.query)}};
    co_return json_answer(json::write_compact(seen));
  });
  add(http::verb::get, "/items/{id}", BodyKind::None, [](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
    co_return json_answer(json::write_compact(json::Value(std::string(request.param("id")))));
  });
  add(http::verb::post, "/items", BodyKind::Json, echo(http::status::created));
  add(http::verb::put, "/items/{id}", BodyKind::Json, echo(http::status::ok));
  add(http::verb::delete_, "/items/{id}", BodyKind::Json, echo(http::status::ok));
  add(http::verb::put, "/items/{id}/raw", BodyKind::Raw, [log](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
    ++log->bodies_taken;
    co_return json_answer(std::to_string(request.body.size()));
  });
  add(http::verb::get, "/slow", BodyKind::None, [log](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
    // Named before the co_await: g++ 12 may destroy a temporary inside a co_await twice.
    auto job = [log, value = log->held_value] {
      log->entered.set_value();
      log->released.wait();
      return *value;
    };
    auto done = co_await http::run_blocking(request.pool, std::move(job));
    if (!done) co_return http::blocking_failure_response(done.error());
    co_return json_answer("\"" + *done + "\"");
  });
  add(http::verb::get, "/bytes/{size}", BodyKind::None, [](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
    HttpResponse response = http::make_response(http::status::ok, pattern_bytes(std::stoul(std::string(request.param("size")))));
    response.set(http::field::content_type, "text/plain");
    co_return response;
  });
  add(http::verb::get, "/unchanged", BodyKind::None, [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
    HttpResponse response = http::make_response(http::status::not_modified);
    response.set(http::field::etag, "\"v1\"");
    co_return response;
  });
  add(http::verb::get, "/claims/{length}", BodyKind::None, [](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
    HttpResponse response = http::make_response(http::status::ok, "abc");
    response.set(http::field::content_length, std::string(request.param("length")));
    co_return response;
  });
  return routes;
}

// Starts the server when a test asks (`start`) and stops it at the end.
class HttpServerFixture : public ::testing::Test {
 protected:
  // A server on a fresh port in the fixture's slot; a second start stops the first.
  void start(std::string token = kServerToken, std::string host = "127.0.0.1") {
    port_ = free_port();
    http::HttpStartOptions options;
    options.scope = kServerScope;
    auto ended = std::make_shared<std::promise<void>>();
    ended_ = ended->get_future().share();
    options.hooks.on_thread_end = [ended] { ended->set_value(); };
    configure(options);
    http::HttpServerParts parts{std::move(token), [log = log_](http::RouteTable& routes, const std::string&) {
                                  routes.add_rows(test_routes(log));
                                }};
    auto started = http::start_http_server(server_threads_, std::move(parts), std::move(host), port_, slot_, std::move(options));
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(slot_->running());
  }
  // A fixture's own changes to how the server starts.
  virtual void configure(http::HttpStartOptions&) {}

  void TearDown() override {
    log_->open();
    if (slot_->stop()) ended_.wait();
  }

  // One request over a fresh connection; `extra` holds whole header lines.
  HttpReply request(const std::string& method, const std::string& target, const std::string& extra = "",
                    const std::string& body = "", bool authorised = true) {
    return sent(request_bytes(method, target, authorised ? std::optional<std::string>(kServerToken) : std::nullopt, extra, body));
  }
  HttpReply get(const std::string& target, const std::string& extra = "") { return request("GET", target, extra); }
  // The raw bytes over a fresh connection: its answer, or an empty reply and a failure.
  HttpReply sent(const std::string& bytes, bool head = false) {
    auto reply = exchange(port_, bytes, head);
    EXPECT_TRUE(reply) << bytes.substr(0, 300);
    return reply.value_or(HttpReply{});
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::shared_ptr<RouteLog> log_ = std::make_shared<RouteLog>();
  std::shared_ptr<http::HttpStopSlot> slot_ = std::make_shared<http::HttpStopSlot>();
  ThreadOwner server_threads_{"HTTP server"};
  std::uint16_t port_ = 0;
  std::shared_future<void> ended_;  // of the server started last
};

}  // namespace torvane::testing
