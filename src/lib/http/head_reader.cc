/*
 * Alternates between parsing what is buffered and reading the socket once, so bytes left from an
 * earlier read are parsed before any wait.
 */
#include "lib/http/head_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

namespace torvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

asio::awaitable<error_code> read_request_head(Session& session, beast::flat_buffer& buffer, Parser& parser) {
  while (true) {
    if (buffer.size() > 0) {
      error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      // need_more with a finished head means that only body bytes are lacking, which counts as
      // success here.
      if (ec != beast::http::error::need_more) co_return ec;
      if (parser.is_header_done()) co_return error_code{};
    }
    // Zero room means the buffer has reached its maximum size with the head still incomplete.
    const std::size_t room = beast::read_size(buffer, 65536);
    if (room == 0) co_return beast::error_code(beast::http::error::buffer_overflow);
    auto [ec, read] = co_await session.socket.async_read_some(buffer.prepare(room), use_tuple);
    buffer.commit(read);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return beast::http::error::end_of_stream;
      error_code eof;
      parser.put_eof(eof);
      co_return eof;
    }
    if (ec) co_return ec;
  }
}

}  // namespace torvane::http
