// The agent server: the HTTP server (lib/http) started on the agent's routes and on a state
// that holds what those routes use of the application.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cmd/etapi/server/server_state.h"
#include "lib/http/http_server.h"
#include "util/error.h"
#include "util/secret_wipe.h"
#include "util/thread_owner.h"

namespace torvane {
class ShellOutlet;
}

namespace torvane::etapi {

// The server's start options, and a seam for tests: rows served after the agent's own, handed
// the agent's state as they are.
struct EtapiServerOptions {
  HttpStartOptions http;
  EtapiRouteRows extra_routes;
};

// Starts the server on the agent's route table (`start_http_server`), on a state holding `app`,
// which the routes emit through, and `stores`.
Result<void> start_etapi_server(ThreadOwner& threads, std::shared_ptr<ShellOutlet> app, EtapiStores stores,
                                std::string host, std::uint16_t port,
                                SecretText token, std::shared_ptr<HttpStopSlot> slot, EtapiServerOptions options = {});

}  // namespace torvane::etapi
