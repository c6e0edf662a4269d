// The running agent server's shared state: built once per server when its table is built,
// never changed, shared by reference count with every request in flight. Each agent handler
// is handed it with its request, typed: no route reads another server's state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/etapi/etapi_stores.h"
#include "cmd/etapi/http_words.h"
#include "core/build_info.h"
#include "lib/http/routes.h"

namespace torvane {
class ShellOutlet;
}

namespace torvane::etapi {

// Every route of the agent interface lies below it.
inline constexpr std::string_view kEtapiScope = "/etapi";

inline constexpr std::string_view kAppName = "torvane";
inline constexpr std::string_view kApiVersion = "3";

// What the routes use of the application is held here, not borrowed: a request still running
// when the application has gone (past the exit's bound) works on live state, and its events
// go nowhere once the outlet is closed.
struct EtapiServerState {
  // The application handle; the write routes emit their events through it.
  std::shared_ptr<ShellOutlet> app;
  // The application's stores, which the routes read and write.
  EtapiStores stores;
  std::string app_name{kAppName};
  std::string app_version{kProductVersion};
  std::string listen_address;  // the address text the server was started with
  // GET /app-info's body, written once when the server starts (the fields above never change);
  // empty in a state built by hand, whose answer is then written per request.
  std::string app_info;
};

// What an agent handler gets for one request: the request and the state of the server that
// took it, bound to the handler's row when the server's table was built (`bind_etapi_rows`).
// The state is the table's, which outlasts every request: a request borrows it rather than
// counting itself among its holders, which every request thread would otherwise write in turn.
// Work that may outlast the request (a blocking job) copies it.
struct EtapiRequest : HttpRequest {
  const std::shared_ptr<const EtapiServerState>& state;
};

using EtapiHandler = std::function<boost::asio::awaitable<HttpResponse>(EtapiRequest&)>;
using EtapiRouteRow = BasicRouteRow<EtapiRequest>;
using EtapiRouteRows = std::vector<EtapiRouteRow>;

}  // namespace torvane::etapi
