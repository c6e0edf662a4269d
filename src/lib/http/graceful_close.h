// Closing a connection after its last answer so that the client sees the answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "lib/http/request_outcome.h"
#include "lib/http/workers.h"

namespace torvane::http {

// Half-closes, then reads and drops what the client still sends, as nginx's lingering close
// does, so a client still sending a body reads its answer rather than a reset: through the
// parser up to the body's declared end (AfterAnswer::Parse, when the parser can tell it), else
// until the client's own close. Bounded by the server's times (no byte for `linger_idle`,
// `linger_total` in all; a second for AfterAnswer::Drop and during a stop, none for
// AfterAnswer::Close), the connection
// counted among the body holders and closed by a stop meanwhile; then closes.
boost::asio::awaitable<void> close_gracefully(ServerCore& core, Session& session, boost::beast::flat_buffer& buffer,
                                              Parser* parser, AfterAnswer after);

}  // namespace torvane::http
