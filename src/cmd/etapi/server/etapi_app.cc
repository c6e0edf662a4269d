#include "cmd/etapi/server/etapi_app.h"

#include "cmd/etapi/agent_routes.h"
#include "cmd/etapi/api/openapi.h"
#include "util/json_write.h"

namespace torvane::etapi {
namespace {

// The route groups in table order.
constexpr RouteRows (*kRouteGroups[])() = {
    app_info_routes,
    api_description_routes,
    agent_note_routes,
};

boost::asio::awaitable<HttpResponse> app_info_handler(EtapiRequest& request) {
  const EtapiServerState& state = agent_state(request);
  co_return json_response(state.app_info.empty() ? app_info_body(state) : state.app_info);
}

}  // namespace

HttpResponse json_response(std::string body, http::status status) {
  HttpResponse response = make_response(status, std::move(body));
  response.set(http::field::content_type, "application/json");
  return response;
}

std::string app_info_body(const EtapiServerState& state) {
  json::Value info = json::Value::object();
  info["api_version"] = std::string(kApiVersion);
  info["app"] = state.app_name;
  info["pvx"] = true;
  info["version"] = state.app_version;
  return json::write_compact(info);
}

RouteRows app_info_routes() {
  return {
      RouteRow{http::verb::get, "/app-info", BodyKind::None, "App name, version and api_version", 1, {},
               app_info_handler},
  };
}

RouteRows etapi_route_rows() {
  RouteRows rows;
  for (auto group : kRouteGroups) {
    for (RouteRow& row : group()) rows.push_back(std::move(row));
  }
  return rows;
}

void build_etapi_app(RouteTable& routes) { routes.add_rows(etapi_route_rows()); }

}  // namespace torvane::etapi
