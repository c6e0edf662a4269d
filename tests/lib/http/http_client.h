// A tiny blocking HTTP client for HTTP server tests: sends exact request bytes over a fresh
// loopback connection and reads each response with the test's own reader (support/http_reader.h),
// never with the library the server is built on.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/http_reader.h"

namespace torvane::testing {

// A port that was free a moment ago: bound to port 0, read, closed.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

namespace http_detail {

// A connected TCP socket to a numeric address, or -1 with errno set.
inline int connect_to(const char* host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    const int error = errno;
    ::close(fd);
    fd = -1;
    errno = error;
  }
  ::freeaddrinfo(found);
  return fd;
}

// What the response reader asks for more bytes with: one read of what has arrived.
struct SocketBytes {
  int fd;
  bool operator()(std::string& buffer) const {
    char chunk[65536];
    while (true) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
  }
};

}  // namespace http_detail

// One connection that sends requests as raw bytes and reads their responses in turn.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, const char* host = "127.0.0.1")
      : fd_(http_detail::connect_to(host, port)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "connect");
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { ::close(fd_); }

  void send(const std::string& bytes) {
    if (!try_send(bytes)) throw std::system_error(errno, std::generic_category(), "send");
  }
  // The same, answering whether the bytes went out (the server may have closed its side).
  bool try_send(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t sent = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      at += static_cast<std::size_t>(sent);
    }
    return true;
  }

  // Ends what this side sends (the server reads the end of the stream) and still reads.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // The interim answer a request with "Expect: 100-continue" waits for: true for a 100, which
  // the server sends once it reads the body.
  bool read_continue() {
    HttpReply reply;
    return reader_.read(http_detail::SocketBytes{fd_}, reply) == HttpResponseReader::Outcome::Complete && reply.status == 100;
  }

  // A response to a HEAD request has no body however its headers read. None when the stream
  // ended first or the bytes are not a well-formed response.
  std::optional<HttpReply> read(bool head_request = false) {
    while (true) {
      HttpReply reply;
      if (reader_.read(http_detail::SocketBytes{fd_}, reply, head_request) != HttpResponseReader::Outcome::Complete) return std::nullopt;
      if (reply.status / 100 == 1) continue;  // 100 Continue comes before the answer
      return reply;
    }
  }

  // True when the server closed its side (end of stream on the next read).
  bool closed_by_server() {
    if (reader_.pending() > 0) return false;
    char byte;
    while (true) {
      const ssize_t got = ::recv(fd_, &byte, 1, 0);
      if (got < 0 && errno == EINTR) continue;
      return got == 0 || (got < 0 && errno == ECONNRESET);
    }
  }

 private:
  int fd_;
  HttpResponseReader reader_;
};

// A request's bytes: the bearer `token` when there is one, then `extra` (whole header lines),
// and the body with its Content-Length (a POST or PUT has one however short its body).
inline std::string request_bytes(const std::string& method, const std::string& target,
                                 const std::optional<std::string>& token, const std::string& extra = "",
                                 const std::string& body = "") {
  std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (token) bytes += "Authorization: Bearer " + *token + "\r\n";
  bytes += extra;
  if (!body.empty() || method == "POST" || method == "PUT") bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return bytes + "\r\n" + body;
}

// One request over its own connection; the raw bytes are sent as given.
inline std::optional<HttpReply> exchange(std::uint16_t port, const std::string& request_bytes, bool head_request = false) {
  RawConnection connection(port);
  connection.send(request_bytes);
  return connection.read(head_request);
}

// True when nothing listens on the port any more.
inline bool connection_refused(std::uint16_t port) {
  const int fd = http_detail::connect_to("127.0.0.1", port);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == ECONNREFUSED;
}

}  // namespace torvane::testing
