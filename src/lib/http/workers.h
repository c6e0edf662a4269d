// The server's request workers and their connections: one thread and io_context per
// worker, each connection (a Session) kept on the worker that reads it, the workers following
// the load, the time limits of the connections, and the stop (no new connections, idle ones
// closed, the rest cut off after the grace period).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/http/blocking_pool.h"
#include "lib/http/connection_times.h"
#include "lib/http/http_state.h"
#include "lib/http/routes.h"
#include "util/thread_owner.h"

namespace torvane::http {

using Clock = std::chrono::steady_clock;

inline constexpr auto kHeadTimeout = std::chrono::seconds(5);  // keep-alive wait and request head alike
inline constexpr auto kIoTimeout = std::chrono::seconds(30);

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Searches beyond these wait their turn rather than multiply the memory traffic of full walks.
inline constexpr std::size_t kBackgroundThreads = 4;

// The request workers follow the load rather than the processor count: this many at rest, each
// with its thread and its io_context's three descriptors (epoll, eventfd, timerfd); one more
// whenever a connection finds every worker holding one, up to one per usable processor; and a
// worker beyond the resting ones ends once it has held no connection for the idle time.
inline constexpr std::size_t kRestingWorkers = 2;
inline constexpr std::chrono::milliseconds kWorkerIdleEnd{10000};

struct Worker;

// What a connection is doing with a body that the client sends at its own pace.
enum class BodyHold {
  None,
  Reading,    // the body a route asked for
  Lingering,  // what follows an early answer, read and dropped
};

// One connection, served on its worker's thread only.
struct Session : std::enable_shared_from_this<Session> {
  Session(boost::asio::ip::tcp::socket s, Worker& w) : socket(std::move(s)), worker(w) {}
  boost::asio::ip::tcp::socket socket;
  Worker& worker;
  std::string head;                        // the response head being written, kept for its room
  bool idle = true;                        // waiting for a request head (or lingering): a stop closes it
  Clock::time_point deadline = Clock::time_point::max();  // reached: the socket closes, or the read is cancelled
  BodyHold hold = BodyHold::None;
  // While a body is read, a deadline cancels the read instead of closing, so the client still
  // gets its answer; set when that happened, or when the body was shed for a newer one.
  bool body_overdue = false;
  bool body_shed = false;
  std::uint64_t hold_ticket = 0;  // of its place among the body holders

  auto get_executor() { return socket.get_executor(); }

  // Guards the next operation: the socket is closed (a body's read cancelled) when it is not
  // done within `limit`.
  void expires_after(Clock::duration limit);
  void expires_never() { deadline = Clock::time_point::max(); }
  // On the session's thread: a newer body needs the room that the place `ticket` holds.
  void shed_body(std::uint64_t ticket);
};

// The connections that hold a body the client sends at its own pace share one bound, below the
// descriptor limit, so clients that trickle bodies can never take the descriptors that every
// other client needs: a body read past the bound sheds the oldest holder (a body read is
// answered 408, a lingering one closed).
class BodyHolders {
 public:
  explicit BodyHolders(std::size_t bound) : bound_(bound) {}
  std::size_t bound() const { return bound_; }

  // Holds a place while it lives; on the session's thread.
  class Place {
   public:
    Place(BodyHolders& holders, Session& session, BodyHold hold);
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    BodyHolders& holders_;
    Session& session_;
    std::uint64_t ticket_;
  };

 private:
  std::mutex mutex_;
  std::size_t bound_;
  std::uint64_t next_ticket_ = 0;
  struct Held {
    std::weak_ptr<Session> session;
    boost::asio::any_io_executor executor;  // its worker's
  };
  // By age: the first is the oldest.
  std::map<std::uint64_t, Held> held_;
};

// How many connections the server holds at once, and how many of them may hold a body sent at
// the client's pace. Both follow the soft descriptor limit: the connections stay a quarter of it
// (at least 48) below it, so the rest of the program (its saves, terminals, watches) keeps
// descriptors however many clients come; the body holders are two thirds of the connections, so
// the rest serves every other client.
struct ConnectionBounds {
  std::size_t connections;
  std::size_t body_holders;
};
ConnectionBounds default_connection_bounds();

// A request worker: one owned thread running its own io_context with the connections handed to it.
// A connection stays on the thread that reads it, so a request wakes no other core; the
// sessions and flags below are touched only on that thread.
//
// The sessions' time limits share one timer set to the earliest deadline it knows: a session
// that moves its deadline later (every request does) costs no timer call; the timer, when it
// fires, closes what is due and sets itself to the next deadline.
//
// Its io_context takes no lock around a socket's operations: only this thread runs it and
// touches its sockets (the acceptor registers each new one before handing it over, and the
// rest of the server posts here), so the lock would cost every read and write for nothing.
//
// `load` counts the connections the worker holds and the accepts waiting to hand it one; it
// grows under the server's worker lock and shrinks on the worker's thread. A worker is let go
// only at no load, under that lock, so no connection is ever handed to one that is ending.
struct Worker {
  explicit Worker(std::size_t processor_slot) : slot(processor_slot) {}

  boost::asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::set<std::shared_ptr<Session>> sessions;
  boost::asio::steady_timer sweep{io};
  boost::asio::steady_timer idle{io};  // armed while the worker holds nothing
  Clock::time_point sweep_at = Clock::time_point::max();  // max: not set
  const std::size_t slot;                                  // its place among the usable processors
  std::atomic<std::size_t> load{0};
  bool stopping = false;
  bool finished = false;  // stopping (or let go), and the last session has ended

  void watch(Clock::time_point deadline);
  void close_overdue();
  // Closes every connection and lets the run end once their coroutines have.
  void cut_off();
  // Lets the run end as soon as nothing more is pending on it.
  void end_run();
};

// The server's run time (the listeners, the stop and its grace timer), its routes, pools and
// workers. Made shared: a worker thread holds it, so one left past its bound touches nothing freed.
class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  ServerCore(std::shared_ptr<const HttpServerState> shared, std::string scope)
      : state(std::move(shared)), routes(std::move(scope)) {}
  ~ServerCore() { join_workers(); }

  boost::asio::io_context io;  // first member: destroyed last, after everything that posts to it
  std::shared_ptr<const HttpServerState> state;
  RouteTable routes;
  BlockingPool pool;
  BlockingPool background_pool{kBackgroundThreads, ThreadPriority::Background};
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
  boost::asio::strand<boost::asio::io_context::executor_type> stop_strand{io.get_executor()};
  boost::asio::steady_timer grace_timer{stop_strand};

  ConnectionTimes times;
  const ConnectionBounds bounds = default_connection_bounds();
  BodyHolders body_holders{bounds.body_holders};

  bool stopping() const { return stopping_.load(); }

  // Starts the resting workers, each kept on a processor of its own: left to the scheduler,
  // two workers can share a processor for a whole tick (4 ms) while another one idles, and every
  // connection of both waits. At most one worker per usable processor runs; without a readable
  // mask, as many unpinned ones as the machine has processors (2 when unknown). False when not
  // one could start. `idle_end` is how long an extra worker waits for a connection before it ends.
  bool start_workers(std::chrono::milliseconds idle_end = kWorkerIdleEnd);

  // Lets idle workers end and joins every worker thread within the owner's bound: a stop cuts
  // a worker's connections off, so its run ends once their coroutines have.
  void join_workers();

  // Whether another connection fits under the bound; the accept waits for room when not, and
  // the clients wait in the listen queue as they would for a server at its limit.
  bool connection_room() const { return connections_.load() < bounds.connections; }

  // The worker the next accepted connection goes to, its load counted: the least loaded one,
  // or a new one when each holds a connection and the bound leaves room. Held by the accept
  // until it hands the connection over (or gives it back with `release_worker`).
  std::shared_ptr<Worker> take_worker();
  // An accept that handed nothing over gives its count back.
  void release_worker(Worker& worker);

  // On the session's worker. False once the stop began: a connection accepted then is closed.
  bool add_session(const std::shared_ptr<Session>& session);
  void remove_session(const std::shared_ptr<Session>& session);

  // The request workers running now.
  std::size_t worker_count();

  // On the stop strand: no new connections, idle ones closed, active ones finish their request
  // and close; whatever is left when the grace period ends is cut off. A stop asked for again
  // with a shorter grace (the final exit during a stop) brings the cut-off forward.
  void begin_stop(Clock::duration grace);

 private:
  // On the worker's thread: its last session has ended during the stop.
  void finish(Worker& worker);

  // Starts a worker on the lowest free processor slot; none when the bound is reached or no
  // thread starts. The caller holds workers_mutex_.
  std::shared_ptr<Worker> start_worker();
  // On the worker's thread, at no load: a worker beyond the resting ones ends after the idle
  // time unless a connection comes first.
  void arm_idle_end(Worker& worker);
  void end_if_idle(Worker& worker);
  // A session or accept of the worker is done.
  void unload(Worker& worker);

  // On the stop strand; a wait already armed is cancelled and ends without cutting off.
  void arm_cut_off(Clock::time_point at);

  // Every connection is closed, which ends a request reading its body or writing its answer;
  // store work is refused from here on, so a request can only wait for the work it has already
  // handed over.
  void cut_off();

  std::atomic<bool> stopping_{false};
  // On the stop strand: when the connections will be cut off, and whether every worker is done.
  Clock::time_point cut_off_at_ = Clock::time_point::max();
  bool all_finished_ = false;
  std::atomic<std::size_t> busy_workers_{0};
  // Every worker's load together: the connections held and the accepts waiting.
  std::atomic<std::size_t> connections_{0};

  // The running workers and the processors they are kept on, under workers_mutex_. A worker
  // that ends leaves the list first; its thread holds it until its run is over.
  std::mutex workers_mutex_;
  std::vector<std::shared_ptr<Worker>> workers_;
  std::vector<int> processors_;        // usable processors; empty when the mask is unknown
  std::vector<bool> slot_taken_;       // one per worker the bound allows
  bool workers_stopping_ = false;      // set with the stop: no worker starts or ends by itself
  std::chrono::milliseconds idle_end_ = kWorkerIdleEnd;
  // Last: stopped first, before the workers whose io_contexts its threads run.
  ThreadOwner worker_threads_{"HTTP server request worker"};
};

}  // namespace torvane::http
