// The HTTP server through real loopback sockets, on a route table of the tests' own: the token
// gate, routing, bodies and their limits, early answers, malformed requests, keep-alive, the
// request workers and the graceful stop.
#include <gtest/gtest.h>

#include <sched.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/body.h"
#include "lib/http/compress.h"
#include "lib/http/server_fixture.h"
#include "lib/http/workers.h"
#include "support/missed_bounds.h"
#include "util/json_write.h"

namespace torvane::http {
namespace {

using testing::free_port;
using testing::HttpReply;
using testing::kServerToken;

constexpr const char* kToken = kServerToken;

// The line brings its own CRLF, so a request is built as `auth() + "\r\n"`: the second CRLF is the
// blank line that ends the head. Further header lines can go after it just as well, as post()
// does.
std::string auth() { return testing::auth_line(); }

// A request with a body and what it must be answered.
struct BodyCase {
  // Names the case in the trace when a check fails.
  const char* name;
  // The whole request as it goes on the wire, head and body. Its framing must already be right,
  // since nothing is added when it is sent.
  std::string request;
  int status;
  std::string body;  // empty: only the status is checked
};

// Adds to the shared fixture a table-row check and a knob for the workers' idle time. Both serve
// tests that call start() themselves, because unlike a fixture with its own SetUp this one starts
// no server for them.
class ServerTest : public testing::HttpServerFixture {
 protected:
  // Passes on whatever the member holds when the options are made, so a test that wants another
  // idle time has to set it before start().
  void configure(HttpStartOptions& options) override { options.hooks.worker_idle_end = worker_idle_end; }
  // Sends one row's request and checks the answer with EXPECT rather than ASSERT, so a failing row
  // is reported under its name and the rows after it still run. The reply is returned for checks
  // the row cannot express, such as the length of a large body.
  HttpReply expect_answer(const BodyCase& c) {
    SCOPED_TRACE(c.name);
    HttpReply reply = sent(c.request);
    EXPECT_EQ(reply.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    return reply;
  }
  // Unset in tests that do not care, which hands the server an empty optional instead of a time.
  std::optional<std::chrono::milliseconds> worker_idle_end;
};

// The threads and descriptors of this process.
std::pair<std::size_t, std::size_t> threads_and_descriptors() {
  // Counts directory entries, one per thread or open descriptor. While /proc/self/fd is being
  // listed, the iterator's own descriptor is in the list too; that adds the same one to each
  // count, so two counts can be compared but a single one is not exact.
  const auto count = [](const char* folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
  };
  return {count("/proc/self/task"), count("/proc/self/fd")};
}

// Waits (within a bound) until `done` holds; answers whether it did.
template <class F>
bool eventually(F done) {
  // The condition is tested before the clock, so one that already holds returns at once, and one
  // that comes true during the last 20 ms sleep still counts. The steady clock keeps the 10 s
  // bound independent of changes to the system time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Counts the processors this process may run on, not those of the machine: pinned to 2 of 16, it
// answers 2. The worker test takes this as the upper bound for the request workers, so it has to
// agree with the server's own count.
std::size_t usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // If the mask cannot be read, the hardware count stands in for it. That count may be 0 when
  // unknown, which the clamp turns into 2.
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
    // Passed on to the reader, which must not wait for a body after an answer to HEAD.
    bool head = false;
  };
  const std::string invalid = R"({"code":"unauthorized","error":"invalid token"})";
  const std::string info = R"({"name":"test server"})";
  // The gate comes before routing: an unknown path with a wrong token gets 401, and 404 only with
  // the right one. A trailing slash, an empty last segment, HEAD on a GET route and an unknown
  // method all count as no route, with an empty 404. An escaped slash does not split a segment, so
  // `a%2Fb` reaches the route as `a/b`, and bytes that are not UTF-8 once unescaped get 400.
  const std::vector<Case> cases = {
      {"GET /api/info HTTP/1.1\r\nHost: x\r\n\r\n", 401, invalid, true},
      {"GET /api/info HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n\r\n", 401, invalid, true},
      {"GET /api/nothing HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n\r\n", 401, invalid, true},
      {"GET /api/info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 200, info, true},
      {"GET /api/info HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, br, zstd\r\n" + auth() + "\r\n", 200, info, true},
      {"GET /api/nothing HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 404, "", false},
      {"GET /other HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 404, "", false},
      {"GET /api/info/ HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 404, "", false},
      {"GET /api/items/ HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 404, "", false},
      {"PATCH /api/items/abc HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 404, "", false},
      {"HEAD /api/info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 404, "", false, true},
      {"BREW /api/info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 404, "", false},
      {"GET /api/items/a%2Fb?x=1 HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 200, "\"a/b\"", true},
      {"GET /api/items/%FF HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 400,
       R"({"code":"invalid","error":"Path deserialize error: invalid utf-8 sequence in path segment"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    HttpReply reply = sent(c.request, c.head);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // Rows without JSON expect no Content-Type at all, not some other type.
    EXPECT_EQ(reply.content_type, c.json_type ? std::optional<std::string>("application/json") : std::nullopt);
    // This holds for the row that offers gzip, br and zstd as well: its small answer must come
    // back unencoded.
    EXPECT_EQ(reply.content_encoding, std::nullopt);
  }
}

TEST_F(ServerTest, EmptyTokenRefusesEveryRequest) {
  // With an empty token configured, the empty bearer value sent below would equal it in a plain
  // comparison. The answer must still be 401, with an error of its own, and before routing, since
  // a known path, an unknown one and the root are answered alike.
  start("");
  for (std::string path : {"/api/info", "/api/nothing", "/"}) {
    HttpReply reply = sent("GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer \r\n\r\n");
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, R"({"code":"unauthorized","error":"server misconfigured: no auth token set"})");
  }
}

TEST_F(ServerTest, KeepAliveCarriesSeveralRequests) {
  start();
  testing::RawConnection connection(port_);
  // Each answer is read before the next request goes out, so a server that closed after one answer
  // would fail the second round.
  for (int i = 0; i < 3; ++i) {
    connection.send("GET /api/info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n");
    auto reply = connection.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->keep_alive);
  }
}

// The framing is the writer's whatever a route put in its fields, and one connection stays in
// step through answers with an empty body and with none (304). (HEAD: HttpClients.AnAnswerToHeadEndsAtItsHead.)
TEST_F(ServerTest, AnswersAreFramedByTheirBodies) {
  start();
  struct Case {
    std::string target;
    int status;
    std::optional<std::string> length;  // none: no Content-Length at all
    std::string body;
  };
  // The expected length is that of the body sent: 3 for `abc`, although the target says 999. An
  // empty body with status 200 still carries a length of 0, while the 304 carries none.
  const Case cases[] = {
      {"/api/claims/999", 200, "3", "abc"},
      {"/api/unchanged", 304, std::nullopt, ""},
      {"/api/bytes/5", 200, "5", testing::pattern_bytes(5)},
      {"/api/bytes/0", 200, "0", ""},
  };
  testing::RawConnection connection(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    connection.send("GET " + c.target + " HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n");
    auto reply = connection.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("Content-Length"), c.length);
    // Looking a field up by name yields one value and would hide a second Content-Length, so the
    // fields are counted, ignoring case as HTTP does.
    EXPECT_EQ(std::count_if(reply->headers.begin(), reply->headers.end(),
                            [](const auto& header) { return strcasecmp(header.first.c_str(), "Content-Length") == 0; }),
              c.length ? 1 : 0);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_TRUE(reply->keep_alive);
  }
  // Whatever came after the last answer would be read as this one's start.
  connection.send("GET /api/info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n");
  auto reply = connection.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"name":"test server"})");
}

// An answer larger than the socket takes at once: the rest is sent as the client reads, every
// byte in its place, and the connection goes on to the next request.
TEST_F(ServerTest, AnAnswerLargerThanTheSocketTakesArrivesWhole) {
  start();
  testing::RawConnection connection(port_);
  // 24 MiB, which is 25165824 bytes.
  const std::size_t size = 24u << 20;
  connection.send("GET /api/bytes/" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n");
  // Not read for a moment: the server's send fills both sockets' buffers and has to wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto reply = connection.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Length"), std::to_string(size));
  // The sizes are asserted first, and the contents are then compared inside EXPECT_TRUE, because
  // EXPECT_EQ would print both 24 MiB strings on a mismatch.
  ASSERT_EQ(reply->body.size(), size);
  EXPECT_TRUE(reply->body == testing::pattern_bytes(size)) << "the body's bytes are not the route's";
  // A byte too many or too few in the large answer would show here, where the next answer is read
  // from the same stream.
  connection.send("GET /api/bytes/5 HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n");
  reply = connection.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, testing::pattern_bytes(5));
}

// `headers` must be empty or whole lines, each ending in CRLF. The length is that of `body` as
// passed, so for an encoded body it counts the encoded bytes, as HTTP wants.
std::string post(const std::string& path, const std::string& headers, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + auth() + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Sends the body without declaring its size, so the server can find it too large only while
// reading. An empty body gives just the closing zero chunk.
std::string chunked_post(const std::string& path, const std::string& headers, const std::string& body) {
  std::string out = "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + auth() + headers + "Transfer-Encoding: chunked\r\n\r\n";
  // Pieces hold up to 100000 bytes. A body of 2097152 bytes becomes 20 chunks headed `186a0` and a
  // last one of 97152 bytes headed `17b80`.
  for (std::size_t at = 0; at < body.size(); at += 100000) {
    std::string piece = body.substr(at, 100000);
    // Room enough for any size: 16 hex digits on a 64-bit platform, CRLF and the terminating zero
    // make 19 bytes.
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A JSON string value of exactly `size` bytes.
std::string json_of_size(std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; }

// The tests compare error bodies byte for byte, so the compact writer's key order and escaping
// must match what the server sends.
std::string invalid_body(const std::string& detail) {
  return json::write_compact(json::Value{{"code", "invalid"}, {"error", detail}});
}

TEST_F(ServerTest, JsonBodiesAndTheirErrors) {
  start();
  const std::string json_type = "Content-Type: application/json\r\n";
  const std::string value = R"({"b":[1,2],"a":"x"})";
  // The keys come back in another order than they were sent, so a match shows that the body was
  // parsed and written anew, not copied through.
  const std::string echoed = R"({"a":"x","b":[1,2]})";
  // HTTP lists codings in the order applied.
  const std::string gzip_then_br = testing::encode(ContentCoding::Brotli, testing::encode(ContentCoding::Gzip, value));
  // The server must undo the codings from the last listed to the first: here zstd, then brotli.
  // Listed as `zstd, br`, the same bytes go to the brotli decoder first, which fails. That row
  // checks just the status, as its body is left empty.
  const std::string br_then_zstd = testing::encode(ContentCoding::Zstd, testing::encode(ContentCoding::Brotli, value));
  // The coding list is judged on its own: an unknown coding is refused even with an empty body,
  // and five codings are refused for their number. Coding names ignore case, while `identity` and
  // empty elements change nothing. Two Content-Encoding lines count as one list in their order.
  std::vector<BodyCase> cases = {
      {"plain", post("/api/items", json_type, value), 201, echoed},
      {"charset", post("/api/items", "Content-Type: application/json; charset=utf-8\r\n", value), 201, echoed},
      {"merge-patch", post("/api/items", "Content-Type: application/merge-patch+json\r\n", value), 201, echoed},
      {"text/plain", post("/api/items", "Content-Type: text/plain\r\n", value), 400, invalid_body("Content type error")},
      {"no content type", post("/api/items", "", value), 400, invalid_body("Content type error")},
      {"empty body", post("/api/items", json_type, ""), 400,
       invalid_body("Json deserialize error: EOF while parsing a value at line 1 column 0")},
      {"unknown coding", post("/api/items", json_type + "Content-Encoding: x-unknown\r\n", value), 400,
       invalid_body("Error that occur during reading payload: unsupported content coding: x-unknown")},
      {"known but not decoded", post("/api/items", json_type + "Content-Encoding: gzip, compress\r\n", value), 400,
       invalid_body("Error that occur during reading payload: unsupported content coding: compress")},
      {"unknown coding, empty body", post("/api/items", json_type + "Content-Encoding: x-unknown\r\n", ""), 400,
       invalid_body("Error that occur during reading payload: unsupported content coding: x-unknown")},
      {"identity", post("/api/items", json_type + "Content-Encoding: Identity\r\n", value), 201, echoed},
      {"empty coding", post("/api/items", json_type + "Content-Encoding: \r\n", value), 201, echoed},
      {"empty elements", post("/api/items", json_type + "Content-Encoding: , identity ,\r\n", value), 201, echoed},
      {"gzip, br", post("/api/items", json_type + "Content-Encoding: gzip, br\r\n", gzip_then_br), 201, echoed},
      {"gzip, br on two lines",
       post("/api/items", json_type + "Content-Encoding: gzip\r\nContent-Encoding: br\r\n", gzip_then_br), 201, echoed},
      {"br, identity, zstd", post("/api/items", json_type + "Content-Encoding: BR, identity, zstd\r\n", br_then_zstd), 201,
       echoed},
      {"br, zstd undone in the wrong order", post("/api/items", json_type + "Content-Encoding: zstd, br\r\n", br_then_zstd),
       400, ""},
      {"five codings", post("/api/items", json_type + "Content-Encoding: br, br, br, br, br\r\n", value), 400,
       invalid_body("Error that occur during reading payload: more than 4 content codings")},
      {"corrupt gzip", post("/api/items", json_type + "Content-Encoding: gzip\r\n", value), 400,
       invalid_body("Error that occur during reading payload: the body is not valid gzip data")},
      {"chunked", chunked_post("/api/items", json_type, value), 201, echoed},
  };
  // Appends a row per coding with a body that really is encoded. The name serves both as the row's
  // label and as the header value; it is a string literal, so the pointer the row keeps stays
  // valid after the loop.
  for (auto [coding, name] : {std::pair{ContentCoding::Gzip, "gzip"}, std::pair{ContentCoding::Deflate, "deflate"},
                              std::pair{ContentCoding::Brotli, "br"}, std::pair{ContentCoding::Zstd, "zstd"}}) {
    cases.push_back({name,
                     post("/api/items", json_type + "Content-Encoding: " + name + "\r\n", testing::encode(coding, value)),
                     201, echoed});
  }
  for (const auto& c : cases) expect_answer(c);
}

TEST_F(ServerTest, JsonLimitDeclaredStreamedAndDecoded) {
  start();
  const std::string json_type = "Content-Type: application/json\r\n";
  // The size includes the two quotes, so this is a valid JSON value that fills the limit to the
  // last byte, and `over` is one byte longer.
  const std::string exact = json_of_size(kJsonBodyLimit);
  const std::string over = json_of_size(kJsonBodyLimit + 1);
  // Two wordings for one limit: a declared length is refused by its number, 2097153, before the
  // body is read. A chunked or compressed body has no such number to name, so it is refused when
  // the count passes 2097152. The gzip row declares its small compressed size, which passes the
  // first check, and fails on the decoded bytes.
  const std::string declared = invalid_body("JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes).");
  const std::string exceeded = invalid_body("JSON payload has exceeded limit (2097152 bytes).");
  const std::vector<BodyCase> cases = {
      {"exact, declared", post("/api/items", json_type, exact), 201, ""},
      {"exact, chunked", chunked_post("/api/items", json_type, exact), 201, ""},
      {"one more, declared", post("/api/items", json_type, over), 400, declared},
      {"one more, chunked", chunked_post("/api/items", json_type, over), 400, exceeded},
      {"one more once decoded",
       post("/api/items", json_type + "Content-Encoding: gzip\r\n", testing::encode(ContentCoding::Gzip, over)), 400,
       exceeded},
      {"with 100-continue", post("/api/items", json_type + "Expect: 100-continue\r\n", exact), 201, ""},
  };
  for (const auto& c : cases) {
    const HttpReply reply = expect_answer(c);
    // The accepted rows leave their body unchecked in the table. The route echoes the JSON value,
    // so an answer of the same length shows that the whole body arrived.
    if (c.status == 201) {
      EXPECT_EQ(reply.body.size(), kJsonBodyLimit) << c.name;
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
  // Both heads promise 50000000 bytes that are never sent, so a server that waited for the body
  // would leave read() without an answer. The second asks for 100-continue; read() skips interim
  // answers, so what is checked is the final one.
  const std::vector<Case> cases = {
      {"wrong token", "POST /api/items HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer no\r\n"
                      "Content-Type: application/json\r\nContent-Length: 50000000\r\n\r\n", 401},
      {"declared too large", "POST /api/items HTTP/1.1\r\nHost: x\r\n" + auth() +
                             "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 50000000\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawConnection connection(port_);
    connection.send(c.head);
    auto reply = connection.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    // The promised body was never read, so the server could not tell where a next request begins;
    // the connection must not be kept.
    EXPECT_FALSE(reply->keep_alive);
  }
}

TEST_F(ServerTest, RawBodyLimit) {
  start();
  // As in post(), `headers` takes whole lines and the length counts the bytes as sent, encoded or
  // not.
  auto put = [](const std::string& body, const std::string& headers = "") {
    return "PUT /api/items/x/raw HTTP/1.1\r\nHost: x\r\n" + auth() + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  HttpReply fits = sent(put(std::string(kRawBodyLimit, 'p')));
  EXPECT_EQ(fits.status, 200);
  // The route answers with the number of body bytes it received, in decimal, so the body of the
  // answer shows that nothing was cut off.
  EXPECT_EQ(fits.body, std::to_string(kRawBodyLimit));
  HttpReply over = sent(put(std::string(kRawBodyLimit + 1, 'p')));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, invalid_body("Payload (262145 bytes) is larger than allowed (limit: 262144 bytes)."));
  // A long run of one letter compresses to far less than the limit, so the declared length passes
  // and the decoded size is what gets refused, hence the wording without a byte count of the
  // payload.
  HttpReply decoded_over =
      sent(put(testing::encode(ContentCoding::Zstd, std::string(kRawBodyLimit + 1, 'p')), "Content-Encoding: zstd\r\n"));
  EXPECT_EQ(decoded_over.status, 400);
  EXPECT_EQ(decoded_over.body, invalid_body("Payload has exceeded limit (262144 bytes)."));
  const std::string body(1000, 'p');
  HttpReply stacked = sent(put(testing::encode(ContentCoding::Brotli, testing::encode(ContentCoding::Gzip, body)),
                              "Content-Encoding: gzip, br\r\n"));
  EXPECT_EQ(stacked.status, 200);
  // The count is of the decoded bytes, after both codings are undone.
  EXPECT_EQ(stacked.body, "1000");
  HttpReply unknown = sent(put(body, "Content-Encoding: x-unknown\r\n"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, invalid_body("Error that occur during reading payload: unsupported content coding: x-unknown"));
  // Errors are JSON even on a route whose own body is raw.
  EXPECT_EQ(unknown.content_type, "application/json");
}

// Bytes that are not HTTP are answered before the connection closes, as an HTTP server
// should, in the error body: 400 for a malformed head or body, 431 for a head over the limit,
// 414 when already the request line is.
TEST_F(ServerTest, MalformedRequestsAreAnsweredThenClosed) {
  start();
  const std::string json_type = "Content-Type: application/json\r\n";
  const std::string echo = "POST /api/items HTTP/1.1\r\nHost: x\r\n" + auth() + json_type;
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string detail;
  };
  // The same 20000 letters give 431 in a header line but 414 in the target. In the row with the
  // chunk too long, size 1 takes `{`, and the `}` then stands where the chunk's CRLF has to be.
  // Two Content-Lengths are refused since the end of the body would be in doubt.
  const std::vector<Case> cases = {
      {"bad request line", "GET\r\n\r\n", 400, "a malformed request head"},
      {"header without a colon", "GET /api/info HTTP/1.1\r\nHost x\r\n\r\n", 400, "a malformed request head"},
      {"bad Content-Length", echo + "Content-Length: 1x\r\n\r\n{}", 400, "an unreadable Content-Length"},
      {"two Content-Lengths", echo + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400,
       "more than one Content-Length"},
      {"bad chunk size", echo + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400,
       "Error that occur during reading payload: a malformed chunk"},
      {"chunk longer than declared", echo + "Transfer-Encoding: chunked\r\n\r\n1\r\n{}\r\n0\r\n\r\n", 400,
       "Error that occur during reading payload: a malformed chunk"},
      {"over-long head", "GET /api/info HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n",
       431, "the request head is too large"},
      {"over-long target", "GET /api/" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414,
       "the request target is too long"},
      {"no Host", "GET /api/info HTTP/1.1\r\n" + auth() + "\r\n", 400, "no Host"},
      {"a transfer coding not decoded", echo + "Transfer-Encoding: compress, chunked\r\n\r\n0\r\n\r\n", 501,
       "a transfer coding the server does not decode"},
  };
  for (const auto& c : cases) {
    // A connection of its own for each row, because each answer ends the connection.
    testing::RawConnection connection(port_);
    connection.send(c.request);
    auto reply = connection.read();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, invalid_body(c.detail)) << c.name;
    EXPECT_EQ(reply->content_type, "application/json") << c.name;
    EXPECT_FALSE(reply->keep_alive) << c.name;
    // closed_by_server() answers false while unread bytes are left in the reader, so this also
    // checks that nothing follows the error body.
    EXPECT_TRUE(connection.closed_by_server()) << c.name;
  }
}

TEST_F(ServerTest, StopLetsARunningRequestFinishAndRefusesNewConnections) {
  start();
  // Runs on another thread because exchange() blocks until the route answers, which it does only
  // once log_->open() is called below. The port is captured by value, so the task does not touch
  // the fixture.
  std::future<std::optional<HttpReply>> request = std::async(std::launch::async, [port = port_]() -> std::optional<HttpReply> {
    return testing::exchange(port, "GET /api/slow HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n");
  });
  // Makes sure the route is running before the stop; otherwise the stop could come first and the
  // request be refused. A promise gives out its future once, so a test can wait this way a single
  // time per log.
  log_->entered.get_future().wait();
  ASSERT_TRUE(slot_->stop());
  // The slot counts as free as soon as the stop is asked for, even though the request is still in
  // progress.
  EXPECT_FALSE(slot_->running());
  // The listeners close as the stop begins; the request in progress is still served.
  while (!testing::connection_refused(port_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Opened only after new connections are refused, so the route certainly finishes during the stop
  // and not before it.
  log_->open();
  auto reply = request.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "\"finished\"");
  // The server is going away, so the answer must tell the client not to reuse the connection.
  EXPECT_FALSE(reply->keep_alive);
  ended_.wait();
}

// The final exit while a stop through the slot waits out its 30 s: the owner's stop brings the
// cut-off forward, so a request still reading its body ends and the thread is joined in time.
TEST_F(ServerTest, TheOwnersStopCutsOffWhatAStopThroughTheSlotStillWaitsFor) {
  start();
  testing::RawConnection client(port_);
  // One byte of the declared 100 is sent and no more follows, so this request cannot finish by
  // itself.
  client.send("POST /api/items HTTP/1.1\r\nHost: x\r\n" + auth() +
              "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n{");
  // The interim answer proves that the server is already reading the body, so the stop below meets
  // a request in progress and not a connection it has yet to accept.
  ASSERT_TRUE(client.read_continue());
  ASSERT_TRUE(slot_->stop());
  ::testing::internal::CaptureStderr();
  // Created before the stop, so that the count read from it afterwards covers the stop.
  testing::MissedBounds missed;
  server_threads_.stop();
  // A thread that missed its bound would be reported on the error stream, as the next test
  // expects; silence means it was joined in time.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ended_.wait();
  EXPECT_EQ(missed.since(), 0u);  // the request workers' stop too
  EXPECT_TRUE(client.closed_by_server());
}

// Work that outlasts even the exit's bound: its thread is reported and left, the client hears no
// answer, and once the owner has gone and the test has let go of what it gave the routes, the
// work still ends and the server thread with it.
TEST(ServerExit, WorkOutlastingTheBoundIsLeftAndEndsOnItsOwn) {
  // The log, the slot and the promise are shared because the server thread outlives its owner
  // here: callbacks that referred to locals of the inner block would be left dangling.
  auto log = std::make_shared<testing::RouteLog>();
  auto slot = std::make_shared<HttpStopSlot>();
  const std::uint16_t port = free_port();
  auto ended = std::make_shared<std::promise<void>>();
  auto thread_ended = ended->get_future();
  {
    // Declared in an inner block so that the owner is destroyed while the slow route still runs,
    // which the thread has to survive.
    ThreadOwner server_threads{"HTTP server"};
    HttpStartOptions options;
    options.scope = testing::kServerScope;
    // Holds its own reference to the promise, and is the test's one sign that the abandoned thread
    // did end.
    options.hooks.on_thread_end = [ended] { ended->set_value(); };
    HttpServerParts parts{kToken, [log](RouteTable& routes, const std::string&) { routes.add_rows(testing::test_routes(log)); }};
    ASSERT_TRUE(start_http_server(server_threads, std::move(parts), "127.0.0.1", port, slot, std::move(options)));
    std::future<std::optional<HttpReply>> request = std::async(std::launch::async, [port] {
      return testing::exchange(port, "GET /api/slow HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n");
    });
    // Without this wait the stop could find no work to outlast it, and the expected report would
    // not appear.
    log->entered.get_future().wait();
    ::testing::internal::CaptureStderr();
    // Returns although the route is still blocked: the owner gives up after its bound, names the
    // thread in its report and goes on.
    server_threads.stop();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "torvane: a HTTP server thread did not stop within 2000 ms; left to the exit\n");
    // Cut off: the client hears no answer.
    EXPECT_FALSE(request.get());
  }
  // The test drops its own holds before it lets the route go on, so that what the work still needs
  // is kept alive by the server's side alone.
  log->held_value.reset();
  slot.reset();
  log->open();
  // Has no time limit: if the abandoned work never ended, the test would hang here instead of
  // failing.
  thread_ended.wait();
}

TEST_F(ServerTest, IdleKeepAliveConnectionsDoNotHoldTheStop) {
  start();
  testing::RawConnection idle(port_);
  idle.send("GET /api/info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n");
  // Reading a full answer first puts the connection at rest between two requests, which is the
  // state the test is about; a fresh connection might not have been accepted yet.
  ASSERT_TRUE(idle.read());
  ASSERT_TRUE(slot_->stop());
  ended_.wait();
  EXPECT_TRUE(idle.closed_by_server());
}

// At rest the server holds its few resting workers, whatever the processor count; each
// connection that finds every worker holding one brings another, up to one per processor; once
// the connections are gone the extra workers end, and their threads and descriptors with them.
TEST_F(ServerTest, RequestWorkersFollowTheConnections) {
  // Set before start(), which is when the option is taken, and short enough for the extra workers
  // to end well within the 10 s that eventually() allows.
  worker_idle_end = std::chrono::milliseconds(300);
  // Server and test share one process, so the threads and descriptors already there must be known
  // before the server adds its own.
  const auto before = threads_and_descriptors();
  start();
  const std::size_t bound = usable_processors();
  // On a machine with fewer processors than kRestingWorkers, the bound wins.
  const std::size_t resting = std::min(kRestingWorkers, bound);
  // The server thread, its second run-time thread (which starts once the server has reported)
  // and the resting workers.
  ASSERT_TRUE(eventually([&] { return threads_and_descriptors().first == before.first + 2 + resting; }))
      << threads_and_descriptors().first - before.first << " threads more";
  // Taken only after the thread count has settled; a snapshot during start-up would make the
  // comparisons below fail at random.
  const auto at_rest = threads_and_descriptors();

  constexpr std::size_t kClients = 5;
  {
    // A RawConnection can be neither copied nor moved, so the vector holds pointers. Leaving this
    // block closes the client sockets, which lets the extra workers go idle.
    std::vector<std::unique_ptr<testing::RawConnection>> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<testing::RawConnection>(port_));
      clients.back()->send("GET /api/info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n");
      // Waiting for the answer makes sure this connection is held by a worker before the next one
      // arrives.
      ASSERT_TRUE(clients.back()->read());
    }
    // One worker per connection and one for the accept waiting for the next, within the bound.
    const std::size_t workers = std::min(kClients + 1, bound);
    EXPECT_TRUE(eventually([&] { return threads_and_descriptors().first == at_rest.first + workers - resting; }))
        << threads_and_descriptors().first << " threads, " << at_rest.first << " at rest";
    // Every connection is served where it landed.
    for (auto& client : clients) {
      // A second round on the old connections: later arrivals, and any sharing of workers, must
      // not have cost an earlier client its connection.
      client->send("GET /api/info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n");
      ASSERT_TRUE(client->read());
    }
  }
  // Compares both counts at once. The client sockets belong to this process too, so the
  // descriptors return to the resting number only when both ends of each connection are closed.
  EXPECT_TRUE(eventually([&] { return threads_and_descriptors() == at_rest; }))
      << threads_and_descriptors().first << " threads and " << threads_and_descriptors().second
      << " descriptors; at rest " << at_rest.first << " and " << at_rest.second;
  // The server must still answer after its extra workers have ended.
  EXPECT_EQ(get("/api/info").status, 200);
}

TEST_F(ServerTest, SecondServerInTheSlotStopsTheFirst) {
  start();
  // The second start() replaces port_ and ended_, so the first server's values are copied before
  // it.
  const std::uint16_t first_port = port_;
  std::shared_future<void> first_ended = ended_;
  start();
  // Waits for the first server's thread to end, so the port check after it does not race with the
  // stop.
  first_ended.wait();
  EXPECT_TRUE(testing::connection_refused(first_port));
  // Goes to the port of the second server, which must not be affected by the first one's stop.
  EXPECT_EQ(get("/api/info").status, 200);
}

}  // namespace
}  // namespace torvane::http
