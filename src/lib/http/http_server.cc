#include "lib/http/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <optional>

#include "lib/http/bind_address.h"
#include "lib/http/connection.h"
#include "lib/http/workers.h"
#include "util/one_shot_signal.h"
#include "util/thread_owner.h"

namespace torvane::http {

namespace asio = boost::asio;

namespace {

// The server's own run time: the listeners, the stop and its grace timer.
constexpr std::size_t kRuntimeThreads = 2;

void serve(HttpServerLaunch& launch) {
  auto core = std::make_shared<ServerCore>(
      std::make_shared<const HttpServerState>(HttpServerState{std::move(launch.parts.token), launch.address}),
      std::move(launch.scope));
  launch.parts.build_routes(core->routes, launch.address);
  if (launch.hooks.times) core->times = *launch.hooks.times;

  auto bound = bind_acceptors(core->io, launch.endpoints);
  if (!bound) {
    launch.report->publish_failure(bound.error().message);
    return;
  }
  core->acceptors = std::move(*bound);
  if (launch.hooks.before_publish) launch.hooks.before_publish();
  // No request worker, no server: the thread ends without a report, as when its run time
  // cannot be built.
  if (!core->start_workers(launch.hooks.worker_idle_end.value_or(kWorkerIdleEnd))) return;
  // The workers hold the core, which would never go: they are stopped on every way out.
  struct StopWorkers {
    ServerCore& core;
    ~StopWorkers() { core.join_workers(); }
  } stop_workers{*core};

  auto [sender, receiver] = make_signal(OnDrop::Fires);
  std::optional<SignalSender> replaced;
  const bool published = launch.report->publish_success([&] {
    std::lock_guard lock(launch.stop_slot->mutex);
    if (launch.stop_slot->sender) replaced = std::move(launch.stop_slot->sender);
    launch.stop_slot->sender = std::move(sender);
  });
  // Dropping a signal found in the slot stops the server it belonged to.
  replaced.reset();
  if (!published) return;  // the starter gave up: nobody knows of this server, so it ends here

  std::weak_ptr<ServerCore> weak = core;
  auto stop_within = [weak](Clock::duration grace) {
    if (auto alive = weak.lock()) {
      asio::post(alive->stop_strand, [raw = alive.get(), grace] { raw->begin_stop(grace); });
    }
  };
  receiver.on_fire([stop_within] { stop_within(kGracePeriod); });
  // Also when the owner stopped before the slot held this server's signal.
  std::stop_callback at_exit(launch.owner_stop, [stop_within] { stop_within(kExitGracePeriod); });
  for (auto& acceptor : core->acceptors) {
    asio::co_spawn(acceptor->get_executor(), accept_loop(*core, *acceptor), asio::detached);
  }

  // The other runtime threads share the core, so one past the join's bound touches nothing
  // freed; a throw out of this thread's run stops the loop they run, and the owner joins them.
  ThreadOwner runtime("HTTP server run time");
  for (std::size_t i = 1; i < kRuntimeThreads; ++i) {
    auto started = runtime.start([core](std::stop_token stop) {
      std::stop_callback stop_loop(stop, [&io = core->io] { io.stop(); });
      core->io.run();
    });
    if (!started) break;  // the server thread alone still runs it
  }
  core->io.run();
  runtime.stop();
  core->join_workers();
  core->pool.shut_down();
  core->background_pool.shut_down();
}

}  // namespace

void run_http_server_thread(HttpServerLaunch launch) {
  auto on_end = std::move(launch.hooks.on_thread_end);
  try {
    serve(launch);
  } catch (...) {
    // A failure of the run itself: the report (if none was sent) closes with the launch.
  }
  launch = HttpServerLaunch{StartReportSender(nullptr)};
  if (on_end) on_end();
}

Result<void> start_http_server(ThreadOwner& threads, HttpServerParts parts, std::string host, std::uint16_t port,
                               std::shared_ptr<HttpStopSlot> slot, HttpStartOptions options) {
  std::string address = host + ":" + std::to_string(port);
  // Off this thread, which may be the one a window waits on: the resolver may take minutes.
  auto endpoints = resolve_bind_address_within(threads, address, kNameLookupBound);
  if (!endpoints) return fail("Cannot bind " + address + ": " + endpoints.error().message);
  if (auto probe = probe_bind_addresses(*endpoints); !probe) {
    return fail("Cannot bind " + address + ": " + probe.error().message);
  }
  auto report = std::make_shared<StartReport>();
  HttpServerLaunch launch{StartReportSender(report), std::move(parts), {},
                          std::move(address), std::move(options.scope), std::move(*endpoints),
                          std::move(slot), std::move(options.hooks)};
  auto started = threads.start([launch = std::move(launch)](std::stop_token stop) mutable {
    // A stop of the owner (at exit) empties the slot the way a stop through it does; the server
    // itself stops on the token with the shorter grace.
    std::stop_callback stop_server(stop, [slot = launch.stop_slot] {
      if (slot) slot->stop();
    });
    launch.owner_stop = stop;
    run_http_server_thread(std::move(launch));
  });
  // No thread, no report: the same answer as a thread that ends without one.
  if (!started) return fail(std::string(kStartTimedOutText));
  return report->wait_until(std::chrono::steady_clock::now() + options.wait);
}

}  // namespace torvane::http
