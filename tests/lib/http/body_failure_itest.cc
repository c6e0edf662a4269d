// Routes of each body kind and method, with every way a body can fail to be read, seen by outside
// clients: curl for what it can send, a plain socket for bodies that end short or are
// malformed on the wire. Each answer is the JSON error body, code "invalid", in our words.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/http/body_route.h"
#include "lib/http/server_fixture.h"
#include "support/command_output.h"
#include "support/driver.h"
#include "support/temp_dir.h"

namespace torvane::http {
namespace {

using testing::kServerToken;

// The test routes that read a body (server_fixture.h).
constexpr testing::BodyRoute kBodyRoutes[] = {
    {"POST", "/items", true},
    {"PUT", "/items/{id}", true},
    {"DELETE", "/items/{id}", true},
    {"PUT", "/items/{id}/raw", false},
};

// Builds the exact bytes expected, with "code" before "error". Only quotes and backslashes are
// escaped, so a detail must hold no control characters.
std::string error_body(const std::string& detail) {
  std::string out = R"({"code":"invalid","error":")";
  for (char c : detail) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"}";
}

// A status left at 0 means that no status line was found.
struct Answer {
  int status = 0;
  std::vector<std::string> content_types;  // every Content-Type line's value
  std::string body;
};

// Why each failure is refused, for a route of either kind.
struct Failure {
  const char* name;
  // Pasted into the shell command as it stands, so it carries whole options with their own quotes.
  std::string headers;    // curl -H arguments
  std::string body_file;  // sent with --data-binary
  // What a JSON route must answer; raw_detail is the same for a raw route. An empty text means the
  // body is acceptable to that kind of route, and the case is skipped there.
  std::string json_detail;
  std::string raw_detail;
};

class BodyFailures : public testing::HttpServerFixture {
 protected:
  void SetUp() override { start(); }
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    const auto path = scratch_.path() / name;
    testing::write_file(path, bytes);
    return path;
  }

  // Runs curl once with the route's method and path, has it write head and body to separate files,
  // and parses those into an Answer.
  Answer curl(const testing::BodyRoute& route, const Failure& failure) {
    const auto head = scratch_.path() / "head";
    const auto body = scratch_.path() / "body";
    // Without this, a run that wrote nothing would leave the previous answer to be read as this
    // one.
    std::filesystem::remove(head);
    std::filesystem::remove(body);
    const std::string command = std::string("curl -sS -X ") + route.method + " -D " + testing::shell_quote(head.string()) +
                                " -o " + testing::shell_quote(body.string()) + " -H 'Authorization: Bearer " + kServerToken +
                                "' -H 'Content-Type: application/json' " + failure.headers + " --data-binary @" +
                                testing::shell_quote(failure.body_file) + " http://127.0.0.1:" + std::to_string(port_) +
                                testing::filled_path(testing::kServerScope, route.path_template) + " 2>&1";
    // The command ends in 2>&1, so curl's own error message is in the output shown when it fails.
    const auto run = testing::run_command(command);
    EXPECT_EQ(run.status, 0) << run.out;
    Answer answer;
    const std::string fields = testing::read_file(head);
    // The last answer's head: a 100 Continue may come first.
    const std::size_t last = fields.rfind("HTTP/1.1 ");
    if (last == std::string::npos) return answer;
    // "HTTP/1.1 " is nine characters long, and the three digits after it are the status.
    answer.status = std::stoi(fields.substr(last + 9, 3));
    std::size_t at = fields.find("\r\n", last);
    // `at` stands on the line break before the line to read, so the text starts two characters on.
    // The loop ends when the break closing the head is reached, with nothing after it.
    while (at != std::string::npos && at + 2 < fields.size()) {
      const std::size_t end = fields.find("\r\n", at + 2);
      const std::string line = fields.substr(at + 2, end - at - 2);
      std::string name = line.substr(0, line.find(':'));
      // Header names are case-insensitive. The unsigned char matters because tolower is undefined
      // for negative values.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      // Skips the colon and the space after it. Every match is kept, so a Content-Type sent twice
      // fails the comparison with a list of one.
      if (name == "content-type") answer.content_types.push_back(line.substr(line.find(':') + 2));
      at = end;
    }
    answer.body = testing::read_file(body);
    return answer;
  }

  testing::TempDir scratch_;
};

TEST_F(BodyFailures, CurlGetsTheErrorBodyForEveryBodyThatCannotBeRead) {
  const std::string json = R"({"title":"x","content":"y"})";
  const auto plain = file("plain.json", json);
  // Writes `size` letters "a" through the coder; "cat" leaves them as they are. Such a run
  // compresses to very little, so a gzip file stays far below the limits and exceeds them only
  // once decoded.
  auto compressed = [&](const std::string& name, std::size_t size, const std::string& coder) {
    const auto path = scratch_.path() / name;
    const auto made = testing::run_command("head -c " + std::to_string(size) + " /dev/zero | tr '\\0' a | " + coder + " > " +
                                           testing::shell_quote(path.string()));
    EXPECT_EQ(made.status, 0) << coder;
    return path.string();
  };
  const std::string read_error = "Error that occur during reading payload: ";
  // Sizes are one byte over a limit: 262,145 against 262,144 for raw bodies, 2,097,153 against
  // 2,097,152 for JSON. A plain file is refused on its declared length ("is larger than allowed"),
  // a compressed one while its decoded bytes are counted ("has exceeded limit"). The cut file
  // keeps 12 bytes, the ten of the gzip header and two of data, so it starts as valid gzip and
  // then ends early.
  const std::vector<Failure> failures = {
      {"gzip that is not gzip", "-H 'Content-Encoding: gzip'", plain.string(), read_error + "the body is not valid gzip data",
       read_error + "the body is not valid gzip data"},
      {"zstd that is not zstd", "-H 'Content-Encoding: zstd'", plain.string(), read_error + "the body is not valid zstd data",
       read_error + "the body is not valid zstd data"},
      {"an unknown coding", "-H 'Content-Encoding: bogus'", plain.string(),
       read_error + "unsupported content coding: bogus", read_error + "unsupported content coding: bogus"},
      {"gzip cut short", "-H 'Content-Encoding: gzip'",
       file("cut.gz", testing::command_output("printf x | gzip -c").value_or("").substr(0, 12)).string(),
       read_error + "unexpected end of the compressed stream", read_error + "unexpected end of the compressed stream"},
      {"declared over the raw limit", "", compressed("raw-over", 262'145, "cat"), "",
       "Payload (262145 bytes) is larger than allowed (limit: 262144 bytes)."},
      {"declared over the JSON limit", "", compressed("json-over", 2'097'153, "cat"),
       "JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes).",
       "Payload (2097153 bytes) is larger than allowed (limit: 262144 bytes)."},
      {"over the raw limit once decoded", "-H 'Content-Encoding: gzip'", compressed("raw-over.gz", 262'145, "gzip -c"), "",
       "Payload has exceeded limit (262144 bytes)."},
      {"over the JSON limit once decoded", "-H 'Content-Encoding: gzip'", compressed("json-over.gz", 2'097'153, "gzip -c"),
       "JSON payload has exceeded limit (2097152 bytes).", "Payload has exceeded limit (262144 bytes)."},
  };
  for (const testing::BodyRoute& route : kBodyRoutes) {
    for (const Failure& failure : failures) {
      const std::string& detail = route.json ? failure.json_detail : failure.raw_detail;
      if (detail.empty()) continue;  // within that route's limit
      SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path_template) + ": " + failure.name);
      const Answer answer = curl(route, failure);
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.content_types, std::vector<std::string>{"application/json"});
      EXPECT_EQ(answer.body, error_body(detail));
    }
  }
  // Checked after all routes and failures: not one of the refused bodies may have been counted as
  // taken.
  EXPECT_EQ(log_->bodies_taken, 0);
}

// Bodies curl does not send: one that ends before its declared length (the client closes its
// side and waits for the answer), and chunks that are malformed.
TEST_F(BodyFailures, ABodyEndingShortOrMalformedOnTheWireGetsTheErrorBody) {
  const std::string read_error = "Error that occur during reading payload: ";
  struct Case {
    const char* name;
    std::string framing;  // the head's last lines and the body
    bool close_sending;
    std::string detail;
  };
  // The first case promises 100 bytes and sends nine. In the second, chunk size 40 is hexadecimal,
  // so 64 bytes are promised and nine come. "zz" is no hexadecimal number, and in the last case
  // the second byte of "{}" stands where the line break after a one-byte chunk belongs.
  const Case cases[] = {
      {"a length that lies", "Content-Length: 100\r\n\r\n{\"title\":", true,
       read_error + "the body ended before its declared length"},
      {"chunks that end early", "Transfer-Encoding: chunked\r\n\r\n40\r\n{\"title\":", true,
       read_error + "the body ended before its declared length"},
      {"a chunk size that is not one", "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", false,
       read_error + "a malformed chunk"},
      {"a chunk longer than it said", "Transfer-Encoding: chunked\r\n\r\n1\r\n{}\r\n0\r\n\r\n", false,
       read_error + "a malformed chunk"},
  };
  for (const testing::BodyRoute& route : kBodyRoutes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path_template) + ": " + c.name);
      testing::RawConnection connection(port_);
      // The head is left open here; the framing adds its last line, the blank line and the body.
      connection.send(std::string(route.method) + " " + testing::filled_path(testing::kServerScope, route.path_template) + " HTTP/1.1\r\nHost: x\r\n" +
                      "Authorization: Bearer " + kServerToken + "\r\nContent-Type: application/json\r\n" + c.framing);
      // Closes only the sending side, so the answer can still be read. Without it the server could
      // go on waiting for the missing bytes. The malformed chunks need no close, as the bytes
      // already sent are wrong.
      if (c.close_sending) connection.finish_sending();
      const auto reply = connection.read();
      // The reply is dereferenced below, so a missing one has to end the test here.
      ASSERT_TRUE(reply) << "no answer";
      EXPECT_EQ(reply->status, 400);
      EXPECT_EQ(reply->content_type, "application/json");
      EXPECT_EQ(reply->body, error_body(c.detail));
    }
  }
  EXPECT_EQ(log_->bodies_taken, 0);
}

}  // namespace
}  // namespace torvane::http
