// What reading and handling one request ends in, and the parser a request is read with.
#pragma once

#include <optional>

#include <boost/beast/http.hpp>

#include "lib/http/http_types.h"

namespace torvane::http {

using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// How what the client still sends is read after an answer that closes the connection.
enum class AfterAnswer {
  Parse,  // through the parser, up to the body's declared end where it has one
  Drain,  // as raw bytes up to the client's own close: the parser cannot tell the body's end
  Drop,   // a body that came too slowly to wait for: only a moment
  Close,  // a body shed to make room for others: at once
};

struct RequestOutcome {
  std::optional<HttpResponse> response;  // none: the connection failed, nothing can be sent
  bool close = false;                    // the connection cannot carry another request
  AfterAnswer after = AfterAnswer::Parse;
};

// The parser's verdict on bytes that are not HTTP, as against a connection that ended or
// timed out: only the first is answered.
inline bool is_malformed_request(const boost::system::error_code& ec) {
  using boost::beast::http::error;
  if (ec.category() != boost::system::error_code(error::bad_method).category()) return false;
  return ec != error::end_of_stream && ec != error::partial_message && ec != error::need_more && ec != error::need_buffer;
}

}  // namespace torvane::http
