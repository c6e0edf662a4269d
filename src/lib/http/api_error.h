// The server's one error answer: a status from the code table and the compact
// body {"code":…,"error":…} under "content-type: application/json" and nothing else.
#pragma once

#include "util/error.h"

#include <span>
#include <string_view>

#include "lib/http/http_types.h"

namespace torvane::http {

enum class ApiErrorCode { Invalid, Unauthorized, NotFound, Internal, PreconditionFailed };

struct ApiErrorCodeInfo {
  ApiErrorCode code;
  std::string_view name;  // "invalid", …
  unsigned status;
};

// The rows in their fixed order.
std::span<const ApiErrorCodeInfo> api_error_codes();
const ApiErrorCodeInfo& api_error_info(ApiErrorCode code);

// Every status an error answer can carry, ascending, with its code: each code's own, and those
// the server answers for a request it cannot take, whose code is "invalid".
struct ApiErrorStatus {
  unsigned status;
  ApiErrorCode code;
};
std::span<const ApiErrorStatus> api_error_statuses();
const ApiErrorStatus* api_error_status(unsigned status);

// {"code":"…","error":"…"}: compact, "code" first, the detail escaped as a JSON string with
// non-ASCII characters left as UTF-8.
std::string api_error_body(ApiErrorCode code, std::string_view detail);
HttpResponse api_error_response(ApiErrorCode code, std::string_view detail);

// A failure bound for the client as the error answer of `code`, which travels as the error's kind.
std::unexpected<Error> api_failure(ApiErrorCode code, std::string detail);
// The error answer of such a failure, written at the route's edge. Invalid is kind 0, so an
// error of no kind answers as Invalid.
HttpResponse api_error_response(const Error& failure);

inline constexpr std::string_view kBlockingFailureText = "Blocking thread pool is shut down unexpectedly";
// 500 "internal" for blocking work that was refused (kBlockingFailureText) or failed on its
// own (its text).
HttpResponse blocking_failure_response(const Error& failure);

// 404 with an empty body and no content type: what an unmatched path or method gets.
HttpResponse not_found_fallback_response();

}  // namespace torvane::http
