/*
 * Serializes a response's head by hand into a string the session owns, then gathers it with the
 * body into one send. The socket is tried synchronously first, and the coroutine suspends only for
 * bytes it did not take. Chunked responses leave this path early for Beast's own serializer.
 */
#include "lib/http/response_writer.h"

#include <array>
#include <charconv>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http.hpp>
#include <string_view>

namespace torvane::http {

namespace asio = boost::asio;

namespace {

// Beast's framing where its rules differ from "the body's length": no length on these.
bool bodiless_status(unsigned code) { return code / 100 == 1 || code == 204 || code == 304; }

void write_head(std::string& head, const HttpResponse& response) {
  head.clear();
  const unsigned version = response.version();
  const unsigned code = response.result_int();
  // Beast holds the version as major times ten plus minor, so 11 becomes "1.1". The code is split
  // into digits likewise and must have exactly three.
  const char status_line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                              static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100),
                              static_cast<char>('0' + (code / 10) % 10), static_cast<char>('0' + code % 10), ' '};
  head.append(status_line, sizeof status_line);
  const std::string_view reason = response.reason();
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& field : response.base()) {
    // Copying a Content-Length already set on the response would put two such fields in the head.
    if (field.name() == http::field::content_length) continue;  // the writer's own, below
    const std::string_view name = field.name_string();
    const std::string_view value = field.value();
    head.append(name.data(), name.size());
    head += ": ";
    head.append(value.data(), value.size());
    head += "\r\n";
  }
  if (!bodiless_status(code)) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, response.body().size()).ptr;
    head += "Content-Length: ";
    head.append(digits, end);
    head += "\r\n";
  }
  head += "\r\n";
}

}  // namespace

asio::awaitable<WriteResult> write_response(Session& session, HttpResponse& response, http::verb method) {
  if (response.chunked() || bodiless_status(response.result_int())) {
    response.prepare_payload();
    if (method == http::verb::head) response.body().clear();
  }
  if (response.chunked()) {
    session.expires_after(kIoTimeout);
    co_return co_await boost::beast::http::async_write(session.socket, response, use_tuple);
  }
  write_head(session.head, response);
  // The head, then the body unless the answer is to HEAD.
  const std::string& body = response.body();
  const std::array<asio::const_buffer, 2> buffers = {
      asio::buffer(session.head), asio::buffer(body.data(), method == http::verb::head ? 0 : body.size())};
  boost::system::error_code ec;
  const std::size_t sent = session.socket.send(buffers, 0, ec);
  // A full socket buffer is no failure: nothing was sent, and the whole answer goes to the awaited
  // write.
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec || sent == asio::buffer_size(buffers)) co_return WriteResult{ec, sent};
  // Skips what already went out, even across the buffer boundary: with a 100-byte head, a 500-byte
  // body and 250 bytes sent, writing resumes at body offset 150 and the final count is 250 + 350 =
  // 600.
  boost::beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
  rest.consume(sent);
  session.expires_after(kIoTimeout);
  auto [write_ec, written] = co_await asio::async_write(session.socket, rest, use_tuple);
  co_return WriteResult{write_ec, sent + written};
}

}  // namespace torvane::http
