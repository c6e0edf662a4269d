// The route rows of the "/etapi" scope, in their fixed order. Each route group that exists adds
// its rows here; a row whose handler is not built is absent and answers 404 like any unknown
// path.
#pragma once

#include "cmd/etapi/server/routes.h"

namespace torvane::etapi {

// GET /etapi/app-info.
boost::asio::awaitable<HttpResponse> etapi_app_info_handler(EtapiRequest& request);

// {"api_version":"3","app":…,"pvx":true,"version":…}
std::string app_info_body(const EtapiServerState& state);

// Fills the table with every built route, in table order.
void build_etapi_app(RouteTable& routes);

// A JSON answer: 200 (or the given status) with "content-type: application/json".
HttpResponse json_response(std::string body, http::status status = http::status::ok);

}  // namespace torvane::etapi
