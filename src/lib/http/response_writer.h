// Writing a response onto its connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <tuple>

#include "lib/http/http_types.h"
#include "lib/http/workers.h"

namespace torvane::http {

// The error of the write and the bytes it wrote.
using WriteResult = std::tuple<boost::system::error_code, std::size_t>;

// Writes the response as Beast's serializer would ("HTTP/1.x NNN reason", the fields in their
// order, a blank line, the body) in one gathered send from the session's head buffer and the
// body, without a serializer and its state for every request. Its framing is the writer's:
// Content-Length is the body's length, written after the other fields (and none, by Beast's
// rules, on a 1xx, 204 or 304). An answer to `method` HEAD ends at its head whatever it says
// (a route's, a refusal's, a 404's): its Content-Length still tells the length the body would
// have, and the next answer starts right after the blank line.
//
// The session's socket is non-blocking: the send is tried at once and nearly always takes the
// whole answer; only what did not fit is awaited, under the write's time limit. A chunked
// response (none of ours is) goes through the serializer.
boost::asio::awaitable<WriteResult> write_response(Session& session, HttpResponse& response, http::verb method);

}  // namespace torvane::http
