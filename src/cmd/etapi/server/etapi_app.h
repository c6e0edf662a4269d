// The route groups of the "/etapi" scope, in their fixed order. A group is a function giving
// its rows; a new group is one line in `kRouteGroups` (etapi_app.cc). A route whose handler is
// not built is absent and answers 404 like any unknown path.
#pragma once

#include "cmd/etapi/server/server_state.h"
#include "lib/http/routes.h"

namespace torvane::etapi {

// The first group: GET /etapi/app-info.
EtapiRouteRows app_info_routes();

// {"api_version":"3","app":…,"pvx":true,"version":…}
std::string app_info_body(const EtapiServerState& state);

// The rows of every group, in table order.
EtapiRouteRows etapi_route_rows();

// The agent's rows as the table's, each handler handed `state` with its request.
RouteRows bind_etapi_rows(EtapiRouteRows rows, const std::shared_ptr<const EtapiServerState>& state);

// Fills the table with every built route, in table order, on `state`.
void build_etapi_app(RouteTable& routes, const std::shared_ptr<const EtapiServerState>& state);

// A JSON answer: 200 (or the given status) with "content-type: application/json".
HttpResponse json_response(std::string body, http::status status = http::status::ok);

// The JSON answer of a read, or 500 "internal" for a read the system refused: the server's
// failure, not an empty answer.
HttpResponse json_or_read_failure(EtapiRequest&, Result<std::string> body);

}  // namespace torvane::etapi
