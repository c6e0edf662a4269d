// The route groups of the "/etapi" scope, in their fixed order. A group is a function giving
// its rows; a new group is one line in `kRouteGroups` (etapi_app.cc). A route whose handler is
// not built is absent and answers 404 like any unknown path.
#pragma once

#include "cmd/etapi/server/server_state.h"
#include "lib/http/routes.h"

namespace torvane::etapi {

// The first group: GET /etapi/app-info.
RouteRows app_info_routes();

// {"api_version":"3","app":…,"pvx":true,"version":…}
std::string app_info_body(const EtapiServerState& state);

// The rows of every group, in table order.
RouteRows etapi_route_rows();

// Fills the table with every built route, in table order.
void build_etapi_app(RouteTable& routes);

// A JSON answer: 200 (or the given status) with "content-type: application/json".
HttpResponse json_response(std::string body, http::status status = http::status::ok);

}  // namespace torvane::etapi
