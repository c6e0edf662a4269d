#include "lib/http/response_writer.h"

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <string_view>

namespace torvane::http {

namespace asio = boost::asio;

asio::awaitable<WriteResult> write_response(Session& session, HttpResponse& response) {
  if (response.chunked()) return boost::beast::http::async_write(session.socket, response, use_tuple);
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
  // The write keeps its own copy of the two buffers; what they point to lives in the session
  // and the response, which the caller holds until the write is done.
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(response.body())};
  return asio::async_write(session.socket, buffers, use_tuple);
}

}  // namespace torvane::http
