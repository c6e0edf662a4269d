// A request head checked for how its body is framed and whom it is addressed to (HTTP/1.1 as
// RFC 9112 has it) before any byte of its body is read: a body whose end the server cannot tell
// would be read as the next request, so such a request is refused and its connection closed.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "lib/http/body.h"
#include "lib/http/http_types.h"
#include "util/error.h"

namespace torvane::http {

// Why a head is refused; the answer closes the connection.
enum class FramingRefusal {
  BadRequest = 1,  // 400: a Transfer-Encoding without "chunked" last, beside a Content-Length or
                   // in HTTP/1.0; no Host in HTTP/1.1, more than one, or one that names no host
  NotImplemented,  // 501: a transfer coding the server does not decode
};

http::status refusal_status(const Error& refusal);

// The transfer codings listed before "chunked", in the order they are undone (the body's
// content codings come after them). `parser_chunked` is whether the HTTP parser frames the body
// as chunked: a list read as ending in "chunked" that the parser does not frame so is refused.
Result<std::vector<ContentCoding>> check_request_framing(const HttpRequestHead& head, bool parser_chunked);

// The parts of a request target: origin form ("/path?query"), or absolute form
// ("http://authority/path?query", the path "/" when it names none), which a server must accept.
// Any other form keeps the whole target as its path, which no route matches.
struct RequestTarget {
  std::string_view path;
  std::string_view query;
  std::optional<std::string_view> scheme;     // absolute form only, as written
  std::optional<std::string_view> authority;  // absolute form only
};
RequestTarget split_request_target(std::string_view target);

}  // namespace torvane::http
