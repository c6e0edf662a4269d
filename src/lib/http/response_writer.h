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
// body, without a serializer and its state for every request. The session's socket is
// non-blocking: the send is tried at once, and only what did not fit waits for the socket. A
// chunked response (none of ours is) goes through the serializer.
boost::asio::awaitable<WriteResult> write_response(Session& session, HttpResponse& response);

}  // namespace torvane::http
