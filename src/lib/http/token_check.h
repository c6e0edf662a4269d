// The token check every request passes before routing, so the bearer token is checked
// once per request and no handler repeats it.
#pragma once

#include "lib/http/http_state.h"
#include "lib/http/http_types.h"
#include "util/error.h"

namespace torvane::http {

// Passes when the request carries the scheme "Bearer" (in any letter case), one space and
// exactly the token in its first Authorization header, else fails as Unauthorized (`api_failure`). The bytes are compared in constant time for a
// given length.
Result<void> check_bearer_token(const HttpRequestHead& request, const HttpServerState& state);

// Admission: Internal "server state missing" without a state, else the token check; passing
// lets the request through to routing, a failure is written as its error answer.
Result<void> admit_request(const HttpRequestHead& request, const HttpServerState* state);

}  // namespace torvane::http
