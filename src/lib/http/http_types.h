// The HTTP message types the agent server and its route handlers share (Boost.Beast).
#pragma once

#include <boost/beast/http.hpp>

namespace torvane::etapi {

namespace http = boost::beast::http;

using HttpRequestHead = http::request_header<>;
using HttpResponse = http::response<http::string_body>;

// A response with the status and body as given and no headers but the ones the caller adds.
inline HttpResponse make_response(http::status status, std::string body = {}) {
  HttpResponse response{status, 11};
  response.body() = std::move(body);
  return response;
}

}  // namespace torvane::etapi
