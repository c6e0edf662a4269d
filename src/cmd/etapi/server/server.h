// The agent server's life: the starter's probe and 3 s wait, the server thread with its own
// io_context, and the hand-over of the stop signal through the stop slot.
//
// A stop through the slot gives the requests in progress 30 s. A stop of the thread's owner
// (the final exit) gives them half of the owner's bound and then cuts them off, so the thread
// ends while its owner still waits for it; what a request that outlasts even that still uses
// is held by the server state, not borrowed from the application.
//
// A launch whose starter gave up waiting is marked abandoned; the server thread checks that
// mark under the same lock as it publishes its stop signal, so a server that comes up too late
// stops itself instead of running unseen behind a "Server start timed out".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "cmd/etapi/server/routes.h"
#include "cmd/etapi/etapi_slot.h"
#include "util/error.h"
#include "util/one_shot.h"
#include "util/secret_wipe.h"
#include "util/thread_owner.h"

namespace torvane {
class NotesLock;
class ShellOutlet;
struct TrustState;
}

namespace torvane::etapi {

inline constexpr std::string_view kStartTimedOutText = "Server start timed out";
inline constexpr std::chrono::seconds kStartWait{3};
inline constexpr std::chrono::seconds kGracePeriod{30};
// The grace at the final exit: the cut-off and the winding down that follows it fit in the rest
// of the owner's bound.
inline constexpr std::chrono::milliseconds kExitGracePeriod = kThreadStopBound / 2;

// The one start report between the server thread and the waiting starter.
class StartReport {
 public:
  // Runs `publish` and records success under the report's lock, unless the starter has given
  // up; false (and `publish` not run) in that case.
  bool publish_success(const std::function<void()>& publish);
  void publish_failure(std::string text);
  // The server thread ended without a report.
  void close();
  // The starter's wait: success, the failure text, or "Server start timed out" (which marks
  // the launch abandoned).
  Result<void> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct Outcome {
    enum class Kind { Success, Failure, Closed } kind;
    std::string failure;
  };
  OneShot<Outcome> outcome_;
};

// The sending end: closes the report when dropped unsent.
class StartReportSender {
 public:
  explicit StartReportSender(std::shared_ptr<StartReport> report) : report_(std::move(report)) {}
  StartReportSender(StartReportSender&&) noexcept = default;
  StartReportSender& operator=(StartReportSender&&) noexcept = default;
  ~StartReportSender() {
    if (report_) report_->close();
  }
  StartReport& operator*() const { return *report_; }
  StartReport* operator->() const { return report_.get(); }

 private:
  std::shared_ptr<StartReport> report_;
};

// Seams for tests; all empty in the product.
struct EtapiTestHooks {
  RouteRows extra_routes;                 // rows added after the built routes
  std::function<void()> before_publish;           // on the server thread, after the bind
  std::function<void()> on_thread_end;            // the server thread's last act
};

struct EtapiStartOptions {
  std::chrono::milliseconds wait = kStartWait;
  EtapiTestHooks hooks;
};

// What the server's routes use of the application, shared with it.
struct EtapiServerUses {
  std::shared_ptr<ShellOutlet> app;
  std::shared_ptr<NotesLock> notes;
  std::shared_ptr<TrustState> trust;
};

struct EtapiServerLaunch {
  StartReportSender report;
  EtapiServerUses uses;
  // The owner's stop: the final exit, which shortens the grace.
  std::stop_token owner_stop;
  SecretText token;
  std::string address;  // host + ":" + port
  std::shared_ptr<EtapiStopSlot> stop_slot;
  EtapiTestHooks hooks;
};

// Resolves an address text the way the bind does: a socket address as it stands
// ("1.2.3.4:p", "[v6]:p"), else the part before the last ":" looked up as a host name. The
// error is the resolver's text.
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_bind_address(std::string_view address);

// The starter's probe: socket, bind, listen(128) and close on each address until one works.
// The error is the text after "Cannot bind {addr}: ".
Result<void> probe_bind_address(std::string_view address);

// Forms the address text, probes it, starts the server thread and waits for its report.
// The thread is one of `threads`, whose stop fires the slot and shortens the grace to
// kExitGracePeriod. The routes emit through `uses.app`, read and write `uses.notes` and judge
// runnables on `uses.trust`.
Result<void> start_etapi_server(ThreadOwner& threads, EtapiServerUses uses, std::string host, std::uint16_t port,
                                SecretText token, std::shared_ptr<EtapiStopSlot> slot, EtapiStartOptions options = {});

// The server thread's body: binds every resolved address, publishes its stop signal in the
// slot, reports, serves until stopped (gracefully, cut off after 30 s, or after
// kExitGracePeriod once the owner stops) and returns.
void run_etapi_server_thread(EtapiServerLaunch launch);

}  // namespace torvane::etapi
