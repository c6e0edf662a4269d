// Reading a request's body for its route: the media type, the declared and decoded limits,
// the content codings, "100-continue", and the answer when the body cannot be taken.
#pragma once

#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "lib/http/body.h"
#include "lib/http/request_outcome.h"
#include "lib/http/routes.h"
#include "lib/http/workers.h"
#include "util/error.h"

namespace torvane::http {

// Reads and decodes the body the route asked for: the transfer codings listed before "chunked"
// (`transfer_undo`, in the order they are undone) and then its content codings. The error is the
// detail of the answer that body_failure_outcome writes. The body is held to the server's times
// and counted among its body holders while it is read.
boost::asio::awaitable<Result<std::string>> read_body(ServerCore& core, Session& session,
                                                      boost::beast::flat_buffer& buffer, Parser& parser, BodyKind kind,
                                                      std::span<const ContentCoding> transfer_undo);

// The answer to a body that could not be taken, on every route: 400 with the error body, code
// "invalid" (408 for a body that came too slowly). Only a refused media type can leave the
// connection open, when the body was read.
RequestOutcome body_failure_outcome(const Error& error, const Parser& parser);

}  // namespace torvane::http
