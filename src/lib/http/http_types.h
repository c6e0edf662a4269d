// The HTTP message types the server and its route handlers share (Boost.Beast), and the
// vocabulary they are written in: `http::verb`, `http::status`, `http::field`.
#pragma once

#include <boost/beast/http.hpp>

namespace torvane::http {

using boost::beast::http::field;
using boost::beast::http::status;
using boost::beast::http::to_string;
using boost::beast::http::verb;

using HttpRequestHead = boost::beast::http::request_header<>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A response with the status and body as given and no headers but the ones the caller adds.
inline HttpResponse make_response(http::status status, std::string body = {}) {
  HttpResponse response{status, 11};
  response.body() = std::move(body);
  return response;
}

}  // namespace torvane::http
