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
class NotesLock;
class ShellOutlet;
struct TrustState;
struct CategoriesState;
}

namespace torvane::etapi {

// What the server's routes use of the application, shared with it.
struct EtapiServerUses {
  std::shared_ptr<ShellOutlet> app;
  std::shared_ptr<NotesLock> notes;
  std::shared_ptr<TrustState> trust;
  std::shared_ptr<const CategoriesState> categories;
};

// The server's start options, and a seam for tests: rows served after the agent's own, handed
// the agent's state as they are.
struct EtapiServerOptions {
  EtapiStartOptions http;
  EtapiRouteRows extra_routes;
};

// Starts the server on the agent's route table (`start_http_server`). The routes emit through
// `uses.app`, read and write `uses.notes` and judge runnables on `uses.trust`.
Result<void> start_etapi_server(ThreadOwner& threads, EtapiServerUses uses, std::string host, std::uint16_t port,
                                SecretText token, std::shared_ptr<EtapiStopSlot> slot, EtapiServerOptions options = {});

}  // namespace torvane::etapi
