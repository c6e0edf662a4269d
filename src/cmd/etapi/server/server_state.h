// The running agent server's shared state: built once per server, never changed, shared by
// reference count with every request in flight. It extends the HTTP server's own part (the
// token and the address), which is what a request carries.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/build_info.h"
#include "lib/http/http_state.h"
#include "lib/http/routes.h"

namespace torvane {
class NotesLock;
class ShellOutlet;
struct TrustState;
struct CategoriesState;
}

namespace torvane::etapi {

inline constexpr std::string_view kAppName = "torvane";
inline constexpr std::string_view kApiVersion = "3";

// What the routes use of the application is held here, not borrowed: a request still running
// when the application has gone (past the exit's bound) works on live state, and its events
// go nowhere once the outlet is closed.
struct EtapiServerState : HttpServerState {
  // The application handle; the write routes emit their events through it.
  std::shared_ptr<ShellOutlet> app;
  // The application's notes, which the note routes read and write; none in a state built by
  // hand for the gate alone.
  std::shared_ptr<NotesLock> notes;
  // The application's trust store, which judges a note's runnables; none in a state built by hand.
  std::shared_ptr<TrustState> trust;
  // The application's categories, which the note writes and the workspace reads read; none in
  // a state built by hand.
  std::shared_ptr<const CategoriesState> categories;
  std::string app_name{kAppName};
  std::string app_version{kProductVersion};
  // GET /app-info's body, written once when the server starts (the fields above never change);
  // empty in a state built by hand, whose answer is then written per request.
  std::string app_info;
};

// The agent's state of a request: every server the agent starts is made on one
// (`start_etapi_server`), so the agent's routes see no other.
inline const EtapiServerState& agent_state(const HttpServerState& state) {
  return static_cast<const EtapiServerState&>(state);
}
inline const EtapiServerState& agent_state(const EtapiRequest& request) { return agent_state(*request.state); }

}  // namespace torvane::etapi
