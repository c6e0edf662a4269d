/*
 * Starts the HTTP server with a callback that builds the agent's state and routes once the listen
 * address is known. The callback fills the state, freezes it as const, then adds the agent's rows
 * followed by the extra ones on that same state.
 */
#include "cmd/etapi/server/server.h"

#include "cmd/etapi/server/etapi_app.h"
#include "cmd/etapi/server/server_state.h"

namespace torvane::etapi {

Result<void> start_etapi_server(ThreadOwner& threads, std::shared_ptr<ShellOutlet> app, EtapiStores stores,
                                std::string host, std::uint16_t port,
                                SecretText token, std::shared_ptr<HttpStopSlot> slot, EtapiServerOptions options) {
  HttpServerParts parts{
      std::move(token),
      [app = std::move(app), stores = std::move(stores),
       extra = std::move(options.extra_routes)](RouteTable& routes, const std::string& address) {
        auto state = std::make_shared<EtapiServerState>();
        state->app = app;
        state->stores = stores;
        state->listen_address = address;
        state->app_info = app_info_body(*state);
        // The state must be complete by here: the handlers bound below share it and can only read
        // it.
        std::shared_ptr<const EtapiServerState> shared = std::move(state);
        build_etapi_app(routes, shared);
        routes.add_rows(bind_etapi_rows(extra, shared));
      }};
  // Replaces whatever scope the caller's options held.
  options.http.scope = std::string(kEtapiScope);
  return start_http_server(threads, std::move(parts), std::move(host), port, std::move(slot), std::move(options.http));
}

}  // namespace torvane::etapi
