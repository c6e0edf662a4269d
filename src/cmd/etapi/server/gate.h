// The request gate: every request passes it before routing, so the bearer token is checked
// once per request and no handler repeats it.
#pragma once

#include <optional>

#include "cmd/etapi/server/http_types.h"
#include "cmd/etapi/server/server_state.h"

namespace torvane::etapi {

// None when the request carries "Bearer " + the token in its first Authorization header, else
// the complete 401 answer. The bytes are compared in constant time for a given length.
std::optional<HttpResponse> check_bearer_token(const HttpRequestHead& request, const EtapiServerState& state);

// The gate: 500 "server state missing" without a state, else the token check's refusal; none
// lets the request through to routing.
std::optional<HttpResponse> etapi_gate(const HttpRequestHead& request, const EtapiServerState* state);

}  // namespace torvane::etapi
