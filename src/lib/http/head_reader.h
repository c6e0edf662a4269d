// Reading a request head into the connection's buffer and its parser.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "lib/http/request_outcome.h"
#include "lib/http/workers.h"

namespace torvane::http {

// Parses what the buffer holds and reads more until the parser has the whole head, with
// Beast's answers (end_of_stream at a clean close, partial_message in a head, the parser's own
// refusals) but one socket read per wake-up and no composed operation around it: the request
// loop runs this for every request. What follows the head stays in the buffer.
boost::asio::awaitable<boost::system::error_code> read_request_head(Session& session, boost::beast::flat_buffer& buffer,
                                                                    Parser& parser);

}  // namespace torvane::http
