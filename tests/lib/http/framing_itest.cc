// How the server frames requests on a connection, seen from a plain socket: a request
// whose body's end cannot be told is refused and its connection closed, so a request hidden in
// its body is never answered; codings are applied, never skipped; the target's forms and the
// Host field are read as HTTP/1.1 has them. The answers are split by a reader of this file's
// own (status line, fields, Content-Length), not by the server's HTTP library.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "lib/http/server_fixture.h"
#include "support/command_output.h"
#include "support/driver.h"

namespace torvane::http {
namespace {

using testing::auth_line;

struct Answer {
  int status = 0;
  std::string head;  // status line and fields
  std::string body;
};

// Everything the server sent on one connection after `bytes`, until it closed its side or was
// quiet for `quiet`, and whether it closed.
struct Conversation {
  std::vector<Answer> answers;
  bool closed = false;
  std::string rest;  // bytes that do not make a whole answer
};

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Splits a byte stream into answers: "HTTP/1.x NNN ...", fields up to an empty line, then as
// many body bytes as Content-Length says (every answer of this server carries one).
Conversation split_answers(const std::string& stream, bool closed) {
  Conversation out;
  out.closed = closed;
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t end = stream.find("\r\n\r\n", at);
    if (end == std::string::npos || stream.compare(at, 5, "HTTP/") != 0) break;
    Answer answer;
    answer.head = stream.substr(at, end - at);
    answer.status = std::stoi(answer.head.substr(9, 3));
    std::size_t length = 0;
    const std::string fields = lowered(answer.head);
    if (auto found = fields.find("\r\ncontent-length:"); found != std::string::npos) {
      length = std::stoul(fields.substr(found + 17));
    }
    if (end + 4 + length > stream.size()) break;
    answer.body = stream.substr(end + 4, length);
    at = end + 4 + length;
    out.answers.push_back(std::move(answer));
  }
  out.rest = stream.substr(at);
  return out;
}

Conversation converse(std::uint16_t port, const std::string& bytes,
                      std::chrono::milliseconds quiet = std::chrono::milliseconds(1500)) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string stream;
  bool closed = false;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(quiet.count())) <= 0) break;
    char chunk[16384];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
      closed = true;
      break;
    }
    stream.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return split_answers(stream, closed);
}

std::vector<int> statuses(const Conversation& conversation) {
  std::vector<int> out;
  for (const auto& answer : conversation.answers) out.push_back(answer.status);
  return out;
}

std::string chunked(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n0\r\n\r\n";
}

class HttpFramingTest : public testing::HttpServerFixture {
 protected:
  void SetUp() override { start(); }
  static std::string auth() { return auth_line(); }
  // A request for the info route: answered, its body names the server.
  static std::string hidden_get() { return "GET /api/info HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n"; }
  // The start of a request to the route that reads a JSON body (201 and the body back).
  static std::string post_items(const std::string& fields) {
    return "POST /api/items HTTP/1.1\r\nHost: x\r\n" + auth() + "Content-Type: application/json\r\n" + fields;
  }
  static bool answers_info(const Conversation& conversation) {
    for (const auto& answer : conversation.answers) {
      if (answer.body.find("\"test server\"") != std::string::npos) return true;
    }
    return false;
  }
  int bodies_taken() const { return log_->bodies_taken; }
};

// Each shape hides a request for the info route in a body whose framing a reader could take another
// way: one refusal, the connection closed, the hidden request never answered, no handler run.
TEST_F(HttpFramingTest, ABodyWhoseEndCannotBeToldIsRefusedAndItsConnectionClosed) {
  struct Case {
    const char* name;
    std::string fields;  // the head's framing lines, up to the empty line
    std::string body;
    int status;
  };
  const std::string smuggled = chunked(hidden_get());
  const std::string hex = smuggled.substr(0, smuggled.find("\r\n") + 2);
  const std::string length = "Content-Length: " + std::to_string(hex.size()) + "\r\n";
  const Case cases[] = {
      {"TE.CL", "Transfer-Encoding: chunked\r\n" + length, smuggled, 400},
      {"CL.TE", length + "Transfer-Encoding: chunked\r\n", smuggled, 400},
      {"xchunked beside a length", "Transfer-Encoding: xchunked\r\n" + length, smuggled, 400},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", smuggled, 400},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", smuggled, 400},
      {"quoted chunked", "Transfer-Encoding: \"chunked\"\r\n", smuggled, 400},
      {"folded", "Transfer-Encoding: xchunked\r\n chunked\r\n", smuggled, 400},
      {"chunked then xchunked lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: xchunked\r\n", smuggled, 400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", smuggled, 400},
      {"chunked with a parameter", "Transfer-Encoding: chunked;x=1\r\n", smuggled, 400},
      {"xchunked then chunked lines", "Transfer-Encoding: xchunked\r\nTransfer-Encoding: chunked\r\n", smuggled, 501},
      {"an unknown coding before chunked", "Transfer-Encoding: compress, chunked\r\n", smuggled, 501},
      {"five codings before chunked", "Transfer-Encoding: gzip, gzip, gzip, gzip, gzip, chunked\r\n", smuggled, 501},
  };
  for (const auto& c : cases) {
    const Conversation seen = converse(port_, post_items(c.fields) + "\r\n" + c.body + hidden_get());
    EXPECT_EQ(statuses(seen), std::vector<int>{c.status}) << c.name;
    EXPECT_TRUE(seen.closed) << c.name;
    EXPECT_FALSE(answers_info(seen)) << c.name;
    EXPECT_EQ(seen.rest, "") << c.name;
  }
  // HTTP/1.0 has no transfer codings: its framing is faulty even with chunked alone.
  const Conversation old = converse(port_, "POST /api/items HTTP/1.0\r\n" + auth() +
                                               "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                               smuggled + hidden_get());
  EXPECT_EQ(statuses(old), std::vector<int>{400});
  EXPECT_TRUE(old.closed);
  EXPECT_EQ(bodies_taken(), 0);
}

// A coding listed before "chunked" is undone before the body is read: a body that is not in
// that coding is refused, one that is (made by the gzip program) reaches the route.
TEST_F(HttpFramingTest, ACodingBeforeChunkedIsAppliedNeverSkipped) {
  const std::string json = R"({"title":"Zipped","content":"inside"})";
  testing::TempDir scratch;
  testing::write_file(scratch / "body.json", json);
  const auto zipped = testing::command_output("gzip -c -n " + testing::shell_quote((scratch / "body.json").string()));
  ASSERT_TRUE(zipped && zipped->size() > 10);

  const Conversation plain = converse(port_, post_items("Transfer-Encoding: gzip, chunked\r\n") + "\r\n" + chunked(json));
  ASSERT_EQ(statuses(plain), std::vector<int>{400});
  EXPECT_TRUE(plain.answers[0].body.starts_with(
      R"({"code":"invalid","error":"Error that occur during reading payload: )")) << plain.answers[0].body;
  EXPECT_TRUE(plain.closed);
  EXPECT_EQ(bodies_taken(), 0);

  // Split over two lines, in another letter case, and in small chunks: the same list.
  std::string pieces;
  for (std::size_t at = 0; at < zipped->size(); at += 7) {
    const std::string piece = zipped->substr(at, 7);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    pieces += size + piece + "\r\n";
  }
  pieces += "0\r\n\r\n";
  const Conversation coded = converse(
      port_, post_items("Transfer-Encoding: GZIP\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n") + "\r\n" + pieces);
  ASSERT_EQ(statuses(coded), std::vector<int>{201}) << (coded.answers.empty() ? "" : coded.answers[0].body);
  EXPECT_NE(coded.answers[0].body.find(R"("title":"Zipped")"), std::string::npos) << coded.answers[0].body;
  EXPECT_NE(coded.answers[0].body.find(R"("content":"inside")"), std::string::npos) << coded.answers[0].body;
  EXPECT_EQ(bodies_taken(), 1);

  // A content coding (zstd) under a transfer coding (gzip): the transfer coding is undone first.
  const std::string body = (scratch / "body.json").string();
  const auto both_coded = testing::command_output("zstd -q -c " + testing::shell_quote(body) + " | gzip -c -n");
  ASSERT_TRUE(both_coded);
  const Conversation both = converse(
      port_, post_items("Content-Encoding: zstd\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n") + "\r\n" +
                 chunked(*both_coded));
  EXPECT_EQ(statuses(both), std::vector<int>{201});
  EXPECT_EQ(bodies_taken(), 2);
}

// Requests framed as HTTP/1.1 has them keep their answers on one connection.
TEST_F(HttpFramingTest, WellFramedRequestsKeepTheirAnswersOnOneConnection) {
  const std::string json = R"({"title":"Chunked"})";
  const Conversation seen =
      converse(port_, hidden_get() + post_items("Transfer-Encoding: chunked\r\n") + "\r\n" + chunked(json) +
                          post_items("Transfer-Encoding: ,chunked\r\n") + "\r\n" + chunked(json) +
                          post_items("Content-Length: " + std::to_string(json.size()) + "\r\n") + "\r\n" + json +
                          "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:1\r\nConnection: close\r\n" + auth() + "\r\n");
  EXPECT_EQ(statuses(seen), (std::vector<int>{200, 201, 201, 201, 200}));
  EXPECT_TRUE(seen.closed);
  EXPECT_EQ(seen.rest, "");
  EXPECT_EQ(bodies_taken(), 3);
}

// An absolute-form target is routed by its path; the handler is given the target as sent, whose
// authority names the host where no Host field does.
TEST_F(HttpFramingTest, AnAbsoluteFormTargetIsRoutedByItsPath) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string request;
    int status;
    std::string body;  // whole, or a part of it for a refusal
  };
  const Case cases[] = {
      {"GET http://127.0.0.1:" + port + "/api/target HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + auth() + "\r\n",
       200, R"({"path":"/api/target","query":"","target":"http://127.0.0.1:)" + port + R"(/api/target"})"},
      {"GET HTTP://127.0.0.1:" + port + "/api/target?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth() + "\r\n", 200,
       R"({"path":"/api/target","query":"x=1","target":"HTTP://127.0.0.1:)" + port + R"(/api/target?x=1"})"},
      {"GET http://agent.example:8080/api/target HTTP/1.0\r\n" + auth() + "\r\n", 200,
       R"({"path":"/api/target","query":"","target":"http://agent.example:8080/api/target"})"},
      {"GET http://127.0.0.1:" + port + " HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 404, ""},
      {"GET http://127.0.0.1:" + port + "/api/target HTTP/1.1\r\nHost: x\r\n\r\n", 401, "unauthorized"},
  };
  for (const auto& c : cases) {
    const Conversation seen = converse(port_, c.request, std::chrono::milliseconds(800));
    ASSERT_EQ(statuses(seen), std::vector<int>{c.status}) << c.request;
    if (c.status == 200) {
      EXPECT_EQ(seen.answers[0].body, c.body);
    } else {
      EXPECT_NE(seen.answers[0].body.find(c.body), std::string::npos) << seen.answers[0].body;
    }
  }
}

// HTTP/1.1 needs exactly one Host naming a host; HTTP/1.0 may leave it out.
TEST_F(HttpFramingTest, AnHttp11RequestWithoutExactlyOneHostIsRefused) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"1.1 without Host", "GET /api/info HTTP/1.1\r\n" + auth() + "\r\n" + hidden_get(), 400},
      {"1.1 with two Hosts", "GET /api/info HTTP/1.1\r\nHost: a\r\nHost: a\r\n" + auth() + "\r\n" + hidden_get(), 400},
      {"1.0 with two Hosts", "GET /api/info HTTP/1.0\r\nHost: a\r\nHost: b\r\n" + auth() + "\r\n", 400},
      {"a Host with a space", "GET /api/info HTTP/1.1\r\nHost: a b\r\n" + auth() + "\r\n" + hidden_get(), 400},
      {"a Host with user info", "GET /api/info HTTP/1.1\r\nHost: u@a\r\n" + auth() + "\r\n" + hidden_get(), 400},
      {"a Host with a bad port", "GET /api/info HTTP/1.1\r\nHost: a:8x\r\n" + auth() + "\r\n" + hidden_get(), 400},
      {"a POST without Host", "POST /api/items HTTP/1.1\r\n" + auth() +
                                  "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}" + hidden_get(), 400},
  };
  for (const auto& c : cases) {
    const Conversation seen = converse(port_, c.request);
    EXPECT_EQ(statuses(seen), std::vector<int>{c.status}) << c.name;
    EXPECT_TRUE(seen.closed) << c.name;
  }
  EXPECT_EQ(bodies_taken(), 0);
  struct Kept {
    const char* name;
    std::string request;
  };
  const Kept kept[] = {
      {"1.0 without Host", "GET /api/info HTTP/1.0\r\n" + auth() + "\r\n"},
      {"an empty Host", "GET /api/info HTTP/1.1\r\nHost:\r\nConnection: close\r\n" + auth() + "\r\n"},
      {"an IPv6 Host", "GET /api/info HTTP/1.1\r\nHost: [::1]:37840\r\nConnection: close\r\n" + auth() + "\r\n"},
      {"a name with a port", "GET /api/info HTTP/1.1\r\nHost: localhost:37840\r\nConnection: close\r\n" + auth() + "\r\n"},
  };
  for (const auto& c : kept) {
    const Conversation seen = converse(port_, c.request);
    EXPECT_EQ(statuses(seen), std::vector<int>{200}) << c.name;
  }
}

}  // namespace
}  // namespace torvane::http
