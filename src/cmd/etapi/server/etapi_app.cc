/*
 * Assembles the agent's route table and the JSON answers its handlers share. Each group function
 * gives rows whose handlers expect an `EtapiRequest`; binding wraps each handler in one that takes
 * the server's plain request and adds the state. At request time that wrapper calls
 * `run_etapi_handler`, which builds the typed request and awaits the real handler.
 */
#include "cmd/etapi/server/etapi_app.h"

#include "cmd/etapi/agent_routes.h"
#include "cmd/etapi/api/openapi.h"
#include "lib/http/api_error.h"
#include "util/json_write.h"

namespace torvane::etapi {
namespace {

// The route groups in table order.
constexpr EtapiRouteRows (*kRouteGroups[])() = {
    app_info_routes,
    api_description_routes,
    agent_note_routes,
};

boost::asio::awaitable<HttpResponse> app_info_handler(EtapiRequest& request) {
  const EtapiServerState& state = *request.state;
  co_return json_response(state.app_info.empty() ? app_info_body(state) : state.app_info);
}

// The handler's request is the server's, moved: the server reads nothing of it once its
// handler runs. The handler and the state live in the table, which outlasts every request.
boost::asio::awaitable<HttpResponse> run_etapi_handler(const EtapiHandler& handler,
                                                       const std::shared_ptr<const EtapiServerState>& state,
                                                       HttpRequest& request) {
  // The request lives in this coroutine's frame and the handler only gets a reference, so the
  // handler has to be awaited here: the frame must stay until the answer is ready.
  EtapiRequest agent{std::move(request), state};
  co_return co_await handler(agent);
}

}  // namespace

HttpResponse json_response(std::string body, http::status status) {
  HttpResponse response = make_response(status, std::move(body));
  response.set(http::field::content_type, "application/json");
  return response;
}

HttpResponse json_or_read_failure(EtapiRequest&, Result<std::string> body) {
  if (!body) return api_error_response(ApiErrorCode::Internal, body.error().message);
  return json_response(std::move(*body));
}

// Reads only the name and version fields, so it can be called on a state that is still being
// filled, before `app_info` is set.
std::string app_info_body(const EtapiServerState& state) {
  json::Value info = json::Value::object();
  info["api_version"] = std::string(kApiVersion);
  info["app"] = state.app_name;
  info["pvx"] = true;
  info["version"] = state.app_version;
  return json::write_compact(info);
}

EtapiRouteRows app_info_routes() {
  return {
      EtapiRouteRow{http::verb::get, "/app-info", BodyKind::None, "App name, version and api_version", 1, {},
               app_info_handler},
  };
}

EtapiRouteRows etapi_route_rows() {
  EtapiRouteRows rows;
  for (auto group : kRouteGroups) {
    // `group()` returns a fresh vector that lives until the inner loop ends, so its rows can be
    // moved out rather than copied.
    for (EtapiRouteRow& row : group()) rows.push_back(std::move(row));
  }
  return rows;
}

RouteRows bind_etapi_rows(EtapiRouteRows rows, const std::shared_ptr<const EtapiServerState>& state) {
  RouteRows bound;
  bound.reserve(rows.size());
  for (EtapiRouteRow& row : rows) {
    // Taken out first, because the next statement gives up the row itself to `with_handler`.
    EtapiHandler handler = std::move(row.handler);
    // Each wrapper holds its own copy of the state pointer, so the state lives at least as long as
    // the bound rows.
    bound.push_back(std::move(row).with_handler(RouteHandler(
        [handler = std::move(handler), state](HttpRequest& request) { return run_etapi_handler(handler, state, request); })));
  }
  return bound;
}

void build_etapi_app(RouteTable& routes, const std::shared_ptr<const EtapiServerState>& state) {
  routes.add_rows(bind_etapi_rows(etapi_route_rows(), state));
}

}  // namespace torvane::etapi
