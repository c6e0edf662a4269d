// Reading a request's body for its route: the media type, the declared and decoded limits,
// the content codings, "100-continue", and the answer when the body cannot be taken.
#pragma once

#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "cmd/etapi/server/body.h"
#include "cmd/etapi/server/request_outcome.h"
#include "cmd/etapi/server/routes.h"
#include "cmd/etapi/server/workers.h"
#include "util/error.h"

namespace torvane::etapi {

// Reads and decodes the body the route asked for: the transfer codings listed before "chunked"
// (`transfer_undo`, in the order they are undone) and then its content codings. The error is the
// text of the answer, which body_failure_outcome writes in the route's form.
boost::asio::awaitable<Result<std::string>> read_body(Session& session, boost::beast::flat_buffer& buffer,
                                                      Parser& parser, BodyKind kind,
                                                      std::span<const ContentCoding> transfer_undo);

// The answer to a body that could not be taken: a JSON route's error body, else plain text
// (413 or 400). Only a refused media type can leave the connection open, when the body was read.
RequestOutcome body_failure_outcome(const Error& error, BodyKind kind, const Parser& parser);

}  // namespace torvane::etapi
