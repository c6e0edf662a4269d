#include "lib/http/workers.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <thread>

namespace torvane::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The logical processors this process may run on: its affinity mask, not the machine's total,
// so a server confined with taskset (or a cgroup cpuset) runs no more workers than it has
// processors. Empty when the mask cannot be read.
std::vector<int> usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> processors;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return processors;
  for (int cpu = 0; cpu < CPU_SETSIZE && processors.size() < 512; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
  }
  return processors;
}

}  // namespace

void Worker::watch(Clock::time_point deadline) {
  if (deadline >= sweep_at || finished) return;
  sweep_at = deadline;
  sweep.expires_at(deadline);
  sweep.async_wait([this](error_code ec) {
    if (!ec) close_overdue();
  });
}

void Worker::close_overdue() {
  sweep_at = Clock::time_point::max();
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  for (const auto& session : sessions) {
    if (session->deadline <= now) {
      session->deadline = Clock::time_point::max();
      error_code ignored;
      if (session->hold == BodyHold::Reading) {
        session->body_overdue = true;
        session->socket.cancel(ignored);
      } else {
        session->socket.close(ignored);
      }
    } else {
      next = std::min(next, session->deadline);
    }
  }
  if (next != Clock::time_point::max()) watch(next);
}

void Worker::cut_off() {
  for (auto& session : sessions) {
    error_code ignored;
    session->socket.close(ignored);
  }
}

void Worker::end_run() {
  guard.reset();
  sweep.cancel();
  idle.cancel();
}

void Session::expires_after(Clock::duration limit) {
  deadline = Clock::now() + limit;
  worker.watch(deadline);
}

void Session::shed_body(std::uint64_t ticket) {
  if (ticket != hold_ticket) return;  // that body is done; this one came after the choice
  error_code ignored;
  if (hold == BodyHold::Reading) {
    body_overdue = true;
    body_shed = true;
    socket.cancel(ignored);
  } else if (hold == BodyHold::Lingering) {
    socket.close(ignored);
  }
}

BodyHolders::Place::Place(BodyHolders& holders, Session& session, BodyHold hold)
    : holders_(holders), session_(session) {
  session.hold = hold;
  std::lock_guard lock(holders.mutex_);
  ticket_ = ++holders.next_ticket_;
  session.hold_ticket = ticket_;
  holders.held_.emplace(ticket_, Held{session.weak_from_this(), session.get_executor()});
  // Only a body a route asked for sheds another: a lingering one only counts, so the shed
  // lingering after their answers never shed the rest in turn.
  if (hold == BodyHold::Reading && holders.held_.size() > holders.bound_) {
    auto oldest = holders.held_.begin();
    // The shed session is reached on its own thread only, where a reference to it may be its
    // last: its socket is never touched, nor closed by a destructor, from here. Posted under
    // the lock, which the session's own release of its place waits for, so its worker is
    // still there to take the post.
    asio::post(oldest->second.executor, [weak = std::move(oldest->second.session), ticket = oldest->first] {
      if (auto alive = weak.lock()) alive->shed_body(ticket);
    });
    holders.held_.erase(oldest);
  }
}

BodyHolders::Place::~Place() {
  {
    std::lock_guard lock(holders_.mutex_);
    holders_.held_.erase(ticket_);
  }
  session_.hold = BodyHold::None;
  session_.hold_ticket = 0;
}

ConnectionBounds default_connection_bounds() {
  rlimit limit{};
  std::size_t soft = 8192;  // no limit known: the figures of a generous one
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    soft = static_cast<std::size_t>(limit.rlim_cur);
  }
  const std::size_t reserve = std::max<std::size_t>(48, soft / 4);
  const std::size_t connections = std::max<std::size_t>(16, soft > reserve ? soft - reserve : 0);
  return {connections, std::max<std::size_t>(8, connections * 2 / 3)};
}

bool ServerCore::start_workers(std::chrono::milliseconds idle_end) {
  std::lock_guard lock(workers_mutex_);
  idle_end_ = idle_end;
  processors_ = usable_processors();
  std::size_t bound = processors_.size();
  if (bound == 0) bound = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 512);
  slot_taken_.assign(bound, false);
  for (std::size_t i = 0; i < std::min(kRestingWorkers, bound); ++i) {
    if (!start_worker()) break;  // fewer workers still serve
  }
  return !workers_.empty();
}

std::shared_ptr<Worker> ServerCore::start_worker() {
  const auto free_slot = std::find(slot_taken_.begin(), slot_taken_.end(), false);
  if (free_slot == slot_taken_.end() || workers_stopping_) return nullptr;
  const auto slot = static_cast<std::size_t>(free_slot - slot_taken_.begin());
  auto worker = std::make_shared<Worker>(slot);
  auto pin = [cpu = slot < processors_.size() ? processors_[slot] : -1](std::thread::native_handle_type handle) {
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // A refusal leaves the worker free to run anywhere the process may.
    (void)::pthread_setaffinity_np(handle, sizeof one, &one);
  };
  auto started = worker_threads_.start(
      [core = shared_from_this(), worker](std::stop_token stop) mutable {
        {
          std::stop_callback cut(stop, [raw = worker.get()] {
            asio::post(raw->io, [raw] {
              raw->cut_off();
              raw->end_run();
            });
          });
          worker->io.run();
        }
        // Its io_context goes here, on its own thread, once its run is over.
        worker.reset();
      },
      pin);
  if (!started) return nullptr;
  *free_slot = true;
  workers_.push_back(worker);
  return worker;
}

std::shared_ptr<Worker> ServerCore::take_worker() {
  std::lock_guard lock(workers_mutex_);
  std::shared_ptr<Worker> least;
  for (const auto& worker : workers_) {
    if (!least || worker->load.load() < least->load.load()) least = worker;
  }
  if (!least || least->load.load() > 0) {
    if (auto added = start_worker()) least = std::move(added);
  }
  if (least) {
    least->load.fetch_add(1);
    connections_.fetch_add(1);
  }
  return least;
}

void ServerCore::release_worker(Worker& worker) {
  asio::post(worker.io, [this, &worker] { unload(worker); });
}

void ServerCore::unload(Worker& worker) {
  connections_.fetch_sub(1);
  if (worker.load.fetch_sub(1) == 1) arm_idle_end(worker);
}

void ServerCore::arm_idle_end(Worker& worker) {
  if (worker.finished || worker.stopping) return;
  worker.idle.expires_after(idle_end_);
  worker.idle.async_wait([this, &worker](error_code ec) {
    if (!ec) end_if_idle(worker);
  });
}

void ServerCore::end_if_idle(Worker& worker) {
  {
    std::lock_guard lock(workers_mutex_);
    if (workers_stopping_ || worker.load.load() != 0 || workers_.size() <= kRestingWorkers) return;
    std::erase_if(workers_, [&](const std::shared_ptr<Worker>& held) { return held.get() == &worker; });
    slot_taken_[worker.slot] = false;
  }
  worker.finished = true;
  worker.end_run();
}

std::size_t ServerCore::worker_count() {
  std::lock_guard lock(workers_mutex_);
  return workers_.size();
}

void ServerCore::join_workers() { worker_threads_.stop(); }

bool ServerCore::add_session(const std::shared_ptr<Session>& session) {
  Worker& worker = session->worker;
  if (worker.stopping) {
    unload(worker);
    return false;
  }
  worker.sessions.insert(session);
  return true;
}

void ServerCore::remove_session(const std::shared_ptr<Session>& session) {
  Worker& worker = session->worker;
  worker.sessions.erase(session);
  if (worker.stopping && worker.sessions.empty()) finish(worker);
  unload(worker);
}

void ServerCore::begin_stop(Clock::duration grace) {
  const auto cut_off_at = Clock::now() + grace;
  if (stopping_.exchange(true)) {
    if (!all_finished_ && cut_off_at < cut_off_at_) arm_cut_off(cut_off_at);
    return;
  }
  for (auto& acceptor : acceptors) {
    asio::post(acceptor->get_executor(), [raw = acceptor.get()] {
      error_code ignored;
      raw->close(ignored);
    });
  }
  // From here on the list stays as it is: no worker starts or ends by itself.
  std::vector<std::shared_ptr<Worker>> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers_stopping_ = true;
    workers = workers_;
  }
  busy_workers_ = workers.size();
  // Armed before any worker can report its end, which cancels it.
  arm_cut_off(cut_off_at);
  if (workers.empty()) {
    all_finished_ = true;
    grace_timer.cancel();
  }
  for (auto& worker : workers) {
    asio::post(worker->io, [this, raw = worker.get()] {
      raw->stopping = true;
      // Closing one ends its coroutine later, on this thread: the set is not changed here.
      std::vector<std::shared_ptr<Session>> idle;
      for (auto& session : raw->sessions) {
        if (session->idle) idle.push_back(session);
      }
      for (auto& session : idle) {
        error_code ignored;
        session->socket.close(ignored);
      }
      if (raw->sessions.empty()) finish(*raw);
    });
  }
}

void ServerCore::finish(Worker& worker) {
  if (worker.finished) return;
  worker.finished = true;
  worker.end_run();
  if (busy_workers_.fetch_sub(1) == 1) {
    asio::post(stop_strand, [this] {
      all_finished_ = true;
      grace_timer.cancel();
    });
  }
}

void ServerCore::arm_cut_off(Clock::time_point at) {
  cut_off_at_ = at;
  grace_timer.expires_at(at);
  grace_timer.async_wait([this](error_code ec) {
    if (!ec) cut_off();
  });
}

void ServerCore::cut_off() {
  pool.shut_down();
  background_pool.shut_down();
  std::lock_guard lock(workers_mutex_);
  for (auto& worker : workers_) {
    asio::post(worker->io, [raw = worker.get()] { raw->cut_off(); });
  }
}

}  // namespace torvane::http
