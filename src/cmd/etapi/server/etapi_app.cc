#include "cmd/etapi/server/etapi_app.h"

#include "cmd/etapi/notes_read/note_routes.h"
#include "cmd/etapi/notes_write/note_writes.h"
#include "cmd/etapi/server/gate.h"
#include "util/json_write.h"

namespace torvane::etapi {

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

boost::asio::awaitable<HttpResponse> etapi_app_info_handler(EtapiRequest& request) {
  if (auto refusal = check_bearer_token(request.head, *request.state)) co_return std::move(*refusal);
  co_return json_response(app_info_body(*request.state));
}

void build_etapi_app(RouteTable& routes) {
  routes.add(http::verb::get, "/app-info", BodyKind::None, etapi_app_info_handler);
  add_note_reading_routes(routes);
  add_note_write_routes(routes);
  // The later rows (openapi.json, the note routes, workspaces, groups, search) are added here,
  // in table order, by the modules that build them.
}

}  // namespace torvane::etapi
