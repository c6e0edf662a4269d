// A tiny blocking HTTP client for the server tests: sends exact request bytes over a fresh
// loopback connection and reads one response with Beast's parser.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvane::testing {

namespace http = boost::beast::http;

struct HttpReply {
  int status = 0;
  std::string body;
  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  bool keep_alive = true;
  std::size_t header_count = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in their order, names as sent

  // The first header of that name (any letter case); none when absent.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (boost::beast::iequals(key, name)) return value;
    }
    return std::nullopt;
  }
};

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

inline std::optional<std::string> header_value(const http::response<http::string_body>& response, http::field field) {
  auto found = response.find(field);
  if (found == response.end()) return std::nullopt;
  return std::string(found->value());
}

inline HttpReply to_reply(http::response<http::string_body>& response) {
  HttpReply reply;
  reply.status = static_cast<int>(response.result_int());
  reply.body = response.body();
  reply.content_type = header_value(response, http::field::content_type);
  reply.content_encoding = header_value(response, http::field::content_encoding);
  reply.keep_alive = response.keep_alive();
  for (auto it = response.begin(); it != response.end(); ++it) {
    ++reply.header_count;
    reply.headers.emplace_back(std::string(it->name_string()), std::string(it->value()));
  }
  return reply;
}

// One connection that sends requests as raw bytes and reads their responses in turn.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, const char* host = "127.0.0.1") : socket_(io_) {
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(host), port);
    socket_.connect(endpoint);
  }

  void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  // The same, answering whether the bytes went out (the server may have closed its side).
  bool try_send(const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    return !ec;
  }

  // The interim answer a request with "Expect: 100-continue" waits for: true for a 100, which
  // the server sends once it reads the body.
  bool read_continue() {
    http::response_parser<http::empty_body> parser;
    boost::system::error_code ec;
    http::read_header(socket_, buffer_, parser, ec);
    return !ec && parser.get().result_int() == 100;
  }

  // A response to a HEAD request has no body however its headers read.
  std::optional<HttpReply> read(bool head_request = false) {
    while (true) {
      http::response_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      parser.skip(head_request);
      boost::system::error_code ec;
      http::read(socket_, buffer_, parser, ec);
      if (ec) return std::nullopt;
      if (parser.get().result_int() / 100 == 1) continue;  // 100 Continue comes before the answer
      return to_reply(parser.get());
    }
  }

  // True when the server closed its side (end of stream on the next read).
  bool closed_by_server() {
    boost::system::error_code ec;
    char byte;
    if (buffer_.size() > 0) return false;
    socket_.read_some(boost::asio::buffer(&byte, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// One request over its own connection; the raw bytes are sent as given.
inline std::optional<HttpReply> exchange(std::uint16_t port, const std::string& request_bytes, bool head_request = false) {
  RawConnection connection(port);
  connection.send(request_bytes);
  return connection.read(head_request);
}

// True when nothing listens on the port any more.
inline bool connection_refused(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return ec == boost::asio::error::connection_refused;
}

}  // namespace torvane::testing
