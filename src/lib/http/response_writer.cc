#include "lib/http/response_writer.h"

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <string_view>

namespace torvane::http {

namespace asio = boost::asio;

asio::awaitable<WriteResult> write_response(Session& session, HttpResponse& response) {
  if (response.chunked()) co_return co_await boost::beast::http::async_write(session.socket, response, use_tuple);
  std::string& head = session.head;
  head.clear();
  const unsigned version = response.version();
  const unsigned code = response.result_int();
  const char status_line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                              static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100),
                              static_cast<char>('0' + (code / 10) % 10), static_cast<char>('0' + code % 10), ' '};
  head.append(status_line, sizeof status_line);
  const std::string_view reason = response.reason();
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& field : response.base()) {
    const std::string_view name = field.name_string();
    const std::string_view value = field.value();
    head.append(name.data(), name.size());
    head += ": ";
    head.append(value.data(), value.size());
    head += "\r\n";
  }
  head += "\r\n";
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(response.body())};
  const std::size_t total = head.size() + response.body().size();
  // The socket is non-blocking: the send takes what the socket's buffer has room for now, which
  // is nearly always the whole answer, and only a remainder waits for the socket to drain.
  boost::system::error_code ec;
  const std::size_t sent = session.socket.send(buffers, 0, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return WriteResult{ec, sent};
  if (sent == total) co_return WriteResult{ec, sent};
  std::array<asio::const_buffer, 2> left = buffers;
  std::size_t skip = sent;
  for (auto& buffer : left) {
    const std::size_t drop = std::min(skip, buffer.size());
    buffer += drop;
    skip -= drop;
  }
  auto [write_ec, written] = co_await asio::async_write(session.socket, left, use_tuple);
  co_return WriteResult{write_ec, sent + written};
}

}  // namespace torvane::http
