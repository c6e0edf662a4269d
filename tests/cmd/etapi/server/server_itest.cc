// The agent server through real loopback sockets: gate, routing, app-info, bodies and limits,
// binding, the start report and the graceful stop.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/etapi/server/etapi_app.h"
#include "cmd/etapi/server/server.h"
#include "cmd/etapi/server_uses.h"
#include "cmd/notes/notes_state.h"
#include "core/shell_outlet.h"
#include "lib/http/api_error.h"
#include "lib/http/bind_address.h"
#include "lib/http/body.h"
#include "lib/http/compress.h"
#include "lib/http/http_client.h"
#include "lib/http/workers.h"
#include "support/missed_bounds.h"
#include "util/json_write.h"

namespace torvane::etapi {
namespace {

using testing::exchange;
using testing::free_port;
using testing::HttpReply;

constexpr const char* kToken = "s3cret";

std::string auth() { return std::string("Authorization: Bearer ") + kToken + "\r\n"; }

// Routes only the tests have: a JSON echo, a raw echo, a path echo and a request that waits
// until the test releases it.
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
  auto add = [&](http::verb method, std::string_view path, BodyKind body, EtapiHandler handler) {
    routes.push_back({.method = method, .path_template = path, .body = body, .handler = std::move(handler)});
  };
  add(http::verb::post, "/test/echo", BodyKind::Json, [](EtapiRequest& request) -> boost::asio::awaitable<HttpResponse> {
    co_return json_response(json::write_compact(json::value_from_node(*request.json)));
  });
  add(http::verb::put, "/test/raw", BodyKind::Raw, [](EtapiRequest& request) -> boost::asio::awaitable<HttpResponse> {
    co_return json_response(std::to_string(request.body.size()));
  });
  add(http::verb::get, "/test/item/{id}", BodyKind::None, [](EtapiRequest& request) -> boost::asio::awaitable<HttpResponse> {
    co_return json_response(json::write_compact(json::Value(std::string(request.param("id")))));
  });
  add(http::verb::get, "/test/slow", BodyKind::None, [gate](EtapiRequest& request) -> boost::asio::awaitable<HttpResponse> {
    // Named before the co_await: g++ 12 may destroy a temporary inside a co_await twice. Once
    // released it uses the application's side, as a store route does.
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
  });
  return routes;
}

class ServerTest : public ::testing::Test {
 protected:
  void start(std::string token = kToken, std::string host = "127.0.0.1") {
    port = free_port();
    EtapiServerOptions options;
    options.extra_routes = test_routes(slow);
    options.http.hooks.worker_idle_end = worker_idle_end;
    auto ended = std::make_shared<std::promise<void>>();
    thread_ended_future = ended->get_future().share();
    options.http.hooks.on_thread_end = [ended] { ended->set_value(); };
    auto started = start_etapi_server(server_threads, app.events(), app.stores(), host, port, token, slot, std::move(options));
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(slot->running());
  }
  void TearDown() override {
    slow->open();
    if (slot->stop()) thread_ended_future.wait();
  }

  HttpReply get(const std::string& request_bytes, bool head = false) {
    auto reply = testing::exchange(port, request_bytes, head);
    EXPECT_TRUE(reply) << request_bytes;
    return reply.value_or(HttpReply{});
  }

  testing::TestServerUses app;
  std::shared_ptr<HttpStopSlot> slot = std::make_shared<HttpStopSlot>();
  ThreadOwner server_threads{"agent server"};
  std::uint16_t port = 0;
  std::shared_ptr<SlowGate> slow = std::make_shared<SlowGate>();
  std::shared_future<void> thread_ended_future;  // of the server started last
  std::optional<std::chrono::milliseconds> worker_idle_end;
};

// The threads and descriptors of this process.
std::pair<std::size_t, std::size_t> threads_and_descriptors() {
  const auto count = [](const char* folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
  };
  return {count("/proc/self/task"), count("/proc/self/fd")};
}

// Waits (within a bound) until `done` holds; answers whether it did.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::size_t usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 512);
  return static_cast<std::size_t>(CPU_COUNT(&allowed));
}

TEST_F(ServerTest, GateAndRoutingThroughTheSocket) {
  start();
  struct Case {
    std::string request;
    int status;
    std::string body;
    bool json_type;
    bool head = false;
  };
  const std::string invalid = R"({"code":"unauthorized","error":"invalid token"})";
  const std::string info = R"({"api_version":"3","app":"torvane","pvx":true,"version":"0.9.1"})";
  const std::vector<Case> cases = {
      {"GET /etapi/app-info HTTP/1.1\r\nHost: x\r\n\r\n", 401, invalid, true},
      {"GET /etapi/app-info HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n\r\n", 401, invalid, true},
      {"GET /etapi/nothing HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n\r\n", 401, invalid, true},
      {"GET /etapi/app-info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 200, info, true},
      {"GET /etapi/app-info HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, br, zstd\r\n" + auth() + "\r\n", 200, info, true},
      {"GET /etapi/nothing HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 404, "", false},
      {"GET /other HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 404, "", false},
      {"GET /etapi/app-info/ HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 404, "", false},
      {"GET /etapi/notes/ HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 404, "", false},
      {"PATCH /etapi/notes/abc HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 404, "", false},
      {"HEAD /etapi/app-info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 404, "", false, true},
      {"BREW /etapi/app-info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 404, "", false},
      {"GET /etapi/test/item/a%2Fb?x=1 HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 200, "\"a/b\"", true},
      {"GET /etapi/test/item/%FF HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 400,
       R"({"code":"invalid","error":"Path deserialize error: invalid utf-8 sequence in path segment"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    HttpReply reply = get(c.request, c.head);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.content_type, c.json_type ? std::optional<std::string>("application/json") : std::nullopt);
    EXPECT_EQ(reply.content_encoding, std::nullopt);
  }
}

TEST_F(ServerTest, EmptyTokenRefusesEveryRequest) {
  start("");
  for (std::string path : {"/etapi/app-info", "/etapi/nothing", "/"}) {
    HttpReply reply = get("GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer \r\n\r\n");
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, R"({"code":"unauthorized","error":"server misconfigured: no auth token set"})");
  }
}

TEST_F(ServerTest, KeepAliveCarriesSeveralRequests) {
  start();
  testing::RawConnection connection(port);
  for (int i = 0; i < 3; ++i) {
    connection.send("GET /etapi/app-info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n");
    auto reply = connection.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->keep_alive);
  }
}

std::string post(const std::string& path, const std::string& headers, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + auth() + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string chunked_post(const std::string& path, const std::string& headers, const std::string& body) {
  std::string out = "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + auth() + headers + "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 100000) {
    std::string piece = body.substr(at, 100000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A JSON string value of exactly `size` bytes.
std::string json_of_size(std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; }

std::string invalid_body(const std::string& detail) {
  return json::write_compact(json::Value{{"code", "invalid"}, {"error", detail}});
}

TEST_F(ServerTest, JsonBodiesAndTheirErrors) {
  start();
  const std::string json_type = "Content-Type: application/json\r\n";
  const std::string value = R"({"b":[1,2],"a":"x"})";
  const std::string echoed = R"({"a":"x","b":[1,2]})";
  // HTTP lists codings in the order applied.
  const std::string gzip_then_br = testing::encode(ContentCoding::Brotli, testing::encode(ContentCoding::Gzip, value));
  const std::string br_then_zstd = testing::encode(ContentCoding::Zstd, testing::encode(ContentCoding::Brotli, value));
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // empty: only the status is checked
  };
  std::vector<Case> cases = {
      {"plain", post("/etapi/test/echo", json_type, value), 200, echoed},
      {"charset", post("/etapi/test/echo", "Content-Type: application/json; charset=utf-8\r\n", value), 200, echoed},
      {"merge-patch", post("/etapi/test/echo", "Content-Type: application/merge-patch+json\r\n", value), 200, echoed},
      {"text/plain", post("/etapi/test/echo", "Content-Type: text/plain\r\n", value), 400, invalid_body("Content type error")},
      {"no content type", post("/etapi/test/echo", "", value), 400, invalid_body("Content type error")},
      {"empty body", post("/etapi/test/echo", json_type, ""), 400,
       invalid_body("Json deserialize error: EOF while parsing a value at line 1 column 0")},
      {"unknown coding", post("/etapi/test/echo", json_type + "Content-Encoding: x-unknown\r\n", value), 400,
       invalid_body("Error that occur during reading payload: unsupported content coding: x-unknown")},
      {"known but not decoded", post("/etapi/test/echo", json_type + "Content-Encoding: gzip, compress\r\n", value), 400,
       invalid_body("Error that occur during reading payload: unsupported content coding: compress")},
      {"unknown coding, empty body", post("/etapi/test/echo", json_type + "Content-Encoding: x-unknown\r\n", ""), 400,
       invalid_body("Error that occur during reading payload: unsupported content coding: x-unknown")},
      {"identity", post("/etapi/test/echo", json_type + "Content-Encoding: Identity\r\n", value), 200, echoed},
      {"empty coding", post("/etapi/test/echo", json_type + "Content-Encoding: \r\n", value), 200, echoed},
      {"empty elements", post("/etapi/test/echo", json_type + "Content-Encoding: , identity ,\r\n", value), 200, echoed},
      {"gzip, br", post("/etapi/test/echo", json_type + "Content-Encoding: gzip, br\r\n", gzip_then_br), 200, echoed},
      {"gzip, br on two lines",
       post("/etapi/test/echo", json_type + "Content-Encoding: gzip\r\nContent-Encoding: br\r\n", gzip_then_br), 200, echoed},
      {"br, identity, zstd", post("/etapi/test/echo", json_type + "Content-Encoding: BR, identity, zstd\r\n", br_then_zstd), 200,
       echoed},
      {"br, zstd undone in the wrong order", post("/etapi/test/echo", json_type + "Content-Encoding: zstd, br\r\n", br_then_zstd),
       400, ""},
      {"five codings", post("/etapi/test/echo", json_type + "Content-Encoding: br, br, br, br, br\r\n", value), 400,
       invalid_body("Error that occur during reading payload: more than 4 content codings")},
      {"corrupt gzip", post("/etapi/test/echo", json_type + "Content-Encoding: gzip\r\n", value), 400,
       invalid_body("Error that occur during reading payload: the body is not valid gzip data")},
      {"chunked", chunked_post("/etapi/test/echo", json_type, value), 200, echoed},
  };
  for (auto [coding, name] : {std::pair{ContentCoding::Gzip, "gzip"}, std::pair{ContentCoding::Deflate, "deflate"},
                              std::pair{ContentCoding::Brotli, "br"}, std::pair{ContentCoding::Zstd, "zstd"}}) {
    cases.push_back({name,
                     post("/etapi/test/echo", json_type + "Content-Encoding: " + name + "\r\n", testing::encode(coding, value)),
                     200, echoed});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = get(c.request);
    EXPECT_EQ(reply.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

TEST_F(ServerTest, JsonLimitDeclaredStreamedAndDecoded) {
  start();
  const std::string json_type = "Content-Type: application/json\r\n";
  const std::string exact = json_of_size(kJsonBodyLimit);
  const std::string over = json_of_size(kJsonBodyLimit + 1);
  const std::string declared = invalid_body("JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes).");
  const std::string exceeded = invalid_body("JSON payload has exceeded limit (2097152 bytes).");
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // empty: only the status is checked
  };
  const std::vector<Case> cases = {
      {"exact, declared", post("/etapi/test/echo", json_type, exact), 200, ""},
      {"exact, chunked", chunked_post("/etapi/test/echo", json_type, exact), 200, ""},
      {"one more, declared", post("/etapi/test/echo", json_type, over), 400, declared},
      {"one more, chunked", chunked_post("/etapi/test/echo", json_type, over), 400, exceeded},
      {"one more once decoded",
       post("/etapi/test/echo", json_type + "Content-Encoding: gzip\r\n", testing::encode(ContentCoding::Gzip, over)), 400,
       exceeded},
      {"with 100-continue", post("/etapi/test/echo", json_type + "Expect: 100-continue\r\n", exact), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = get(c.request);
    EXPECT_EQ(reply.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    if (c.status == 200) {
      EXPECT_EQ(reply.body.size(), kJsonBodyLimit);
    }
  }
}

TEST_F(ServerTest, EarlyAnswersComeBeforeTheBodyIsSent) {
  start();
  // Only the head goes out: the gate and the declared length are answered without the body.
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"wrong token", "POST /etapi/test/echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer no\r\n"
                      "Content-Type: application/json\r\nContent-Length: 50000000\r\n\r\n", 401},
      {"declared too large", "POST /etapi/test/echo HTTP/1.1\r\nHost: x\r\n" + auth() +
                             "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 50000000\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawConnection connection(port);
    connection.send(c.head);
    auto reply = connection.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_FALSE(reply->keep_alive);
  }
}

TEST_F(ServerTest, RawBodyLimit) {
  start();
  auto put = [](const std::string& body, const std::string& headers = "") {
    return "PUT /etapi/test/raw HTTP/1.1\r\nHost: x\r\n" + auth() + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  HttpReply fits = get(put(std::string(kRawBodyLimit, 'p')));
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, std::to_string(kRawBodyLimit));
  HttpReply over = get(put(std::string(kRawBodyLimit + 1, 'p')));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, invalid_body("Payload (262145 bytes) is larger than allowed (limit: 262144 bytes)."));
  HttpReply decoded_over =
      get(put(testing::encode(ContentCoding::Zstd, std::string(kRawBodyLimit + 1, 'p')), "Content-Encoding: zstd\r\n"));
  EXPECT_EQ(decoded_over.status, 400);
  EXPECT_EQ(decoded_over.body, invalid_body("Payload has exceeded limit (262144 bytes)."));
  const std::string body(1000, 'p');
  HttpReply stacked = get(put(testing::encode(ContentCoding::Brotli, testing::encode(ContentCoding::Gzip, body)),
                              "Content-Encoding: gzip, br\r\n"));
  EXPECT_EQ(stacked.status, 200);
  EXPECT_EQ(stacked.body, "1000");
  HttpReply unknown = get(put(body, "Content-Encoding: x-unknown\r\n"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, invalid_body("Error that occur during reading payload: unsupported content coding: x-unknown"));
  EXPECT_EQ(unknown.content_type, "application/json");
}

// Bytes that are not HTTP are answered before the connection closes, as an HTTP server
// should, in the error body: 400 for a malformed head or body, 431 for a head over the limit,
// 414 when already the request line is.
TEST_F(ServerTest, MalformedRequestsAreAnsweredThenClosed) {
  start();
  const std::string json_type = "Content-Type: application/json\r\n";
  const std::string echo = "POST /etapi/test/echo HTTP/1.1\r\nHost: x\r\n" + auth() + json_type;
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"bad request line", "GET\r\n\r\n", 400, "a malformed request head"},
      {"header without a colon", "GET /etapi/app-info HTTP/1.1\r\nHost x\r\n\r\n", 400, "a malformed request head"},
      {"bad Content-Length", echo + "Content-Length: 1x\r\n\r\n{}", 400, "an unreadable Content-Length"},
      {"two Content-Lengths", echo + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400,
       "more than one Content-Length"},
      {"bad chunk size", echo + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400,
       "Error that occur during reading payload: a malformed chunk"},
      {"chunk longer than declared", echo + "Transfer-Encoding: chunked\r\n\r\n1\r\n{}\r\n0\r\n\r\n", 400,
       "Error that occur during reading payload: a malformed chunk"},
      {"over-long head", "GET /etapi/app-info HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n",
       431, "the request head is too large"},
      {"over-long target", "GET /etapi/" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414,
       "the request target is too long"},
      {"no Host", "GET /etapi/app-info HTTP/1.1\r\n" + auth() + "\r\n", 400, "no Host"},
      {"a transfer coding not decoded", echo + "Transfer-Encoding: compress, chunked\r\n\r\n0\r\n\r\n", 501,
       "a transfer coding the server does not decode"},
  };
  for (const auto& c : cases) {
    testing::RawConnection connection(port);
    connection.send(c.request);
    auto reply = connection.read();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, invalid_body(c.detail)) << c.name;
    EXPECT_EQ(reply->content_type, "application/json") << c.name;
    EXPECT_FALSE(reply->keep_alive) << c.name;
    EXPECT_TRUE(connection.closed_by_server()) << c.name;
  }
}

TEST_F(ServerTest, StopLetsARunningRequestFinishAndRefusesNewConnections) {
  start();
  std::future<std::optional<HttpReply>> request = std::async(std::launch::async, [port = port]() -> std::optional<HttpReply> {
    return testing::exchange(port, "GET /etapi/test/slow HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n");
  });
  slow->entered.get_future().wait();
  ASSERT_TRUE(slot->stop());
  EXPECT_FALSE(slot->running());
  // The listeners close as the stop begins; the request in progress is still served.
  while (!testing::connection_refused(port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  slow->open();
  auto reply = request.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "\"finished\"");
  EXPECT_FALSE(reply->keep_alive);
  thread_ended_future.wait();
}

// The final exit while a stop through the slot waits out its 30 s: the owner's stop brings the
// cut-off forward, so a request still reading its body ends and the thread is joined in time.
TEST_F(ServerTest, TheOwnersStopCutsOffWhatAStopThroughTheSlotStillWaitsFor) {
  start();
  testing::RawConnection client(port);
  client.send("POST /etapi/test/echo HTTP/1.1\r\nHost: x\r\n" + auth() +
              "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n{");
  ASSERT_TRUE(client.read_continue());
  ASSERT_TRUE(slot->stop());
  ::testing::internal::CaptureStderr();
  testing::MissedBounds missed;
  server_threads.stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  thread_ended_future.wait();
  EXPECT_EQ(missed.since(), 0u);  // the request workers' stop too
  EXPECT_TRUE(client.closed_by_server());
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

TEST_F(ServerTest, IdleKeepAliveConnectionsDoNotHoldTheStop) {
  start();
  testing::RawConnection idle(port);
  idle.send("GET /etapi/app-info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n");
  ASSERT_TRUE(idle.read());
  ASSERT_TRUE(slot->stop());
  thread_ended_future.wait();
  EXPECT_TRUE(idle.closed_by_server());
}

// At rest the server holds its few resting workers, whatever the processor count; each
// connection that finds every worker holding one brings another, up to one per processor; once
// the connections are gone the extra workers end, and their threads and descriptors with them.
TEST_F(ServerTest, RequestWorkersFollowTheConnections) {
  worker_idle_end = std::chrono::milliseconds(300);
  const auto before = threads_and_descriptors();
  start();
  const std::size_t bound = usable_processors();
  const std::size_t resting = std::min(kRestingWorkers, bound);
  // The server thread, its second run-time thread (which starts once the server has reported)
  // and the resting workers.
  ASSERT_TRUE(eventually([&] { return threads_and_descriptors().first == before.first + 2 + resting; }))
      << threads_and_descriptors().first - before.first << " threads more";
  const auto at_rest = threads_and_descriptors();

  constexpr std::size_t kClients = 5;
  {
    std::vector<std::unique_ptr<testing::RawConnection>> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<testing::RawConnection>(port));
      clients.back()->send("GET /etapi/app-info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n");
      ASSERT_TRUE(clients.back()->read());
    }
    // One worker per connection and one for the accept waiting for the next, within the bound.
    const std::size_t workers = std::min(kClients + 1, bound);
    EXPECT_TRUE(eventually([&] { return threads_and_descriptors().first == at_rest.first + workers - resting; }))
        << threads_and_descriptors().first << " threads, " << at_rest.first << " at rest";
    // Every connection is served where it landed.
    for (auto& client : clients) {
      client->send("GET /etapi/app-info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n");
      ASSERT_TRUE(client->read());
    }
  }
  EXPECT_TRUE(eventually([&] { return threads_and_descriptors() == at_rest; }))
      << threads_and_descriptors().first << " threads and " << threads_and_descriptors().second
      << " descriptors; at rest " << at_rest.first << " and " << at_rest.second;
  EXPECT_EQ(get("GET /etapi/app-info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n").status, 200);
}

TEST_F(ServerTest, SecondServerInTheSlotStopsTheFirst) {
  start();
  const std::uint16_t first_port = port;
  std::shared_future<void> first_ended = thread_ended_future;
  start();
  first_ended.wait();
  EXPECT_TRUE(testing::connection_refused(first_port));
  EXPECT_EQ(get("GET /etapi/app-info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n").status, 200);
}

}  // namespace
}  // namespace torvane::etapi
