// An HTTP server's life: the starter's probe and 3 s wait, the server thread with its own
// io_context, and the hand-over of the stop signal through the stop slot.
//
// A stop through the slot gives the requests in progress 30 s. A stop of the thread's owner
// (the final exit) gives them half of the owner's bound and then cuts them off, so the thread
// ends while its owner still waits for it; what a request that outlasts even that still uses
// is held by the server state, not borrowed from the application.
//
// The pieces live apart: the addresses (bind_address.h), the start report (start_report.h),
// the workers and the stop (workers.h), the connections (connection.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "lib/http/connection_times.h"
#include "lib/http/http_state.h"
#include "lib/http/routes.h"
#include "lib/http/start_report.h"
#include "lib/http/stop_slot.h"
#include "util/error.h"
#include "util/thread_owner.h"

namespace torvane::http {

inline constexpr std::chrono::seconds kStartWait{3};
inline constexpr std::chrono::seconds kGracePeriod{30};
// The grace at the final exit: the cut-off and the winding down that follows it fit in the rest
// of the owner's bound.
inline constexpr std::chrono::milliseconds kExitGracePeriod = kThreadStopBound / 2;

// Seams for tests; all empty in the product.
struct HttpTestHooks {
  std::function<void()> before_publish;           // on the server thread, after the bind
  std::function<void()> on_thread_end;            // the server thread's last act
  std::optional<ConnectionTimes> times;           // in place of the server's own
  // How long an extra request worker waits for a connection before it ends; none: the product's.
  std::optional<std::chrono::milliseconds> worker_idle_end;
};

struct HttpStartOptions {
  std::chrono::milliseconds wait = kStartWait;
  std::string scope;  // what every route's path lies below (`RouteTable`)
  HttpTestHooks hooks;
};

// What a server serves.
struct HttpServerParts {
  SecretText token;  // what every request must carry
  // Fills its table for the address text it listens on, on its thread once the address has
  // passed the probe. What the handlers use is theirs, bound here.
  std::function<void(RouteTable&, const std::string& address)> build_routes;
};

struct HttpServerLaunch {
  StartReportSender report;
  HttpServerParts parts;
  // The owner's stop: the final exit, which shortens the grace.
  std::stop_token owner_stop;
  std::string address;  // host + ":" + port
  std::string scope;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;  // what the address was resolved to, once
  std::shared_ptr<HttpStopSlot> stop_slot;
  HttpTestHooks hooks;
};

// Forms the address text, looks its host up on a thread of `threads` within kNameLookupBound,
// probes what it resolved to, starts the server thread on those addresses and waits for its
// report.
// The thread is one of `threads`, whose stop fires the slot and shortens the grace to
// kExitGracePeriod.
Result<void> start_http_server(ThreadOwner& threads, HttpServerParts parts, std::string host, std::uint16_t port,
                               std::shared_ptr<HttpStopSlot> slot, HttpStartOptions options = {});

// The server thread's body: binds every resolved address, publishes its stop signal in the
// slot, reports, serves until stopped (gracefully, cut off after 30 s, or after
// kExitGracePeriod once the owner stops) and returns.
void run_http_server_thread(HttpServerLaunch launch);

}  // namespace torvane::http
