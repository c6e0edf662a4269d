#include "cmd/etapi/server/server.h"

#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "cmd/etapi/server/api_error.h"
#include "cmd/etapi/server/body.h"
#include "cmd/etapi/server/etapi_app.h"
#include "cmd/etapi/server/gate.h"
#include "core/stop_signal.h"
#include "util/thread_owner.h"

namespace torvane::etapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------- start report

bool StartReport::publish_success(const std::function<void()>& publish) {
  return outcome_.put(Outcome{Outcome::Kind::Success, {}}, publish);
}

void StartReport::publish_failure(std::string text) { outcome_.put(Outcome{Outcome::Kind::Failure, std::move(text)}); }

void StartReport::close() { outcome_.put(Outcome{Outcome::Kind::Closed, {}}); }

Result<void> StartReport::wait_until(std::chrono::steady_clock::time_point deadline) {
  auto outcome = outcome_.take_until(deadline);
  if (outcome && outcome->kind == Outcome::Kind::Success) return {};
  if (outcome && outcome->kind == Outcome::Kind::Failure) return fail(std::move(outcome->failure));
  return fail(std::string(kStartTimedOutText));
}

// ---------------------------------------------------------------- addresses

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// "1.2.3.4:p" or "[v6]:p", nothing else.
std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  error_code ec;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (ec || !port) return std::nullopt;
    return tcp::endpoint(address, *port);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec || !port) return std::nullopt;
  return tcp::endpoint(address, *port);
}

}  // namespace

Result<std::vector<tcp::endpoint>> resolve_bind_address(std::string_view address) {
  // The resolver would stop at a NUL and bind the part before it.
  if (address.find('\0') != std::string_view::npos) return fail("invalid socket address");
  if (auto endpoint = parse_socket_address(address)) return std::vector<tcp::endpoint>{*endpoint};
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  auto port = parse_port(address.substr(colon + 1));
  if (!port) return fail("invalid port value");
  std::string host(address.substr(0, colon));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return fail(os_error_text(errno));
    return fail(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
  }
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* item = found; item != nullptr; item = item->ai_next) {
    if (item->ai_family == AF_INET || item->ai_family == AF_INET6) {
      tcp::endpoint endpoint;
      std::memcpy(endpoint.data(), item->ai_addr, item->ai_addrlen);
      endpoint.port(*port);
      endpoints.push_back(endpoint);
    }
  }
  ::freeaddrinfo(found);
  return endpoints;
}

Result<void> probe_bind_address(std::string_view address) {
  auto endpoints = TV_TRY(resolve_bind_address(address));
  std::optional<std::string> last_error;
  for (const auto& endpoint : endpoints) {
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_error = os_error_text(errno);
      continue;
    }
    int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 || ::listen(fd, 128) != 0) {
      last_error = os_error_text(errno);
      ::close(fd);
      continue;
    }
    ::close(fd);
    return {};
  }
  return fail(last_error.value_or("could not resolve to any addresses"));
}

// ---------------------------------------------------------------- the server

namespace {

constexpr auto kHeadTimeout = std::chrono::seconds(5);  // keep-alive wait and request head alike
constexpr auto kIoTimeout = std::chrono::seconds(30);
constexpr auto kCloseTimeout = std::chrono::seconds(1);
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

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

// The server's own run time: the listeners, the stop and its grace timer.
constexpr std::size_t kRuntimeThreads = 2;
// Searches beyond these wait their turn rather than multiply the memory traffic of full walks.
constexpr std::size_t kBackgroundThreads = 4;

using Clock = std::chrono::steady_clock;

struct Worker;

// One connection, served on its worker's thread only.
struct Session {
  Session(tcp::socket s, Worker& w) : socket(std::move(s)), worker(w) {}
  tcp::socket socket;
  Worker& worker;
  std::string head;                        // the response head being written, kept for its room
  bool idle = true;                        // waiting for a request head
  Clock::time_point deadline = Clock::time_point::max();  // the socket closes when reached

  auto get_executor() { return socket.get_executor(); }

  // Guards the next operation: the socket is closed when it is not done within `limit`.
  void expires_after(Clock::duration limit);
  void expires_never() { deadline = Clock::time_point::max(); }
};

// A request worker: one thread running its own io_context with the connections handed to it.
// A connection stays on the thread that reads it, so a request wakes no other core; the
// sessions and flags below are touched only on that thread.
//
// The sessions' time limits share one timer set to the earliest deadline it knows: a session
// that moves its deadline later (every request does) costs no timer call; the timer, when it
// fires, closes what is due and sets itself to the next deadline.
struct Worker {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::set<std::shared_ptr<Session>> sessions;
  asio::steady_timer sweep{io};
  Clock::time_point sweep_at = Clock::time_point::max();  // max: not set
  bool stopping = false;
  bool finished = false;  // stopping, and the last session has ended
  std::thread thread;

  void watch(Clock::time_point deadline) {
    if (deadline >= sweep_at || finished) return;
    sweep_at = deadline;
    sweep.expires_at(deadline);
    sweep.async_wait([this](error_code ec) {
      if (!ec) close_overdue();
    });
  }

  void close_overdue() {
    sweep_at = Clock::time_point::max();
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (const auto& session : sessions) {
      if (session->deadline <= now) {
        session->deadline = Clock::time_point::max();
        error_code ignored;
        session->socket.close(ignored);
      } else {
        next = std::min(next, session->deadline);
      }
    }
    if (next != Clock::time_point::max()) watch(next);
  }
};

void Session::expires_after(Clock::duration limit) {
  deadline = Clock::now() + limit;
  worker.watch(deadline);
}

class ServerCore {
 public:
  explicit ServerCore(std::shared_ptr<const EtapiServerState> shared) : state(std::move(shared)) {}
  ~ServerCore() { join_workers(); }

  asio::io_context io;  // first member: destroyed last, after everything that posts to it
  std::shared_ptr<const EtapiServerState> state;
  RouteTable routes;
  BlockingPool pool;
  BlockingPool background_pool{kBackgroundThreads, ThreadPriority::Background};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::unique_ptr<Worker>> workers;
  asio::strand<asio::io_context::executor_type> stop_strand{io.get_executor()};
  asio::steady_timer grace_timer{stop_strand};

  bool stopping() const { return stopping_.load(); }

  // Starts one worker thread per usable processor, each kept on its own processor: left to
  // the scheduler, two workers can share a processor for a whole tick (4 ms) while another
  // one idles, and every connection of both waits. Without a readable mask, as many unpinned
  // workers as the machine has processors (2 when unknown). False when not one could start.
  bool start_workers() {
    const std::vector<int> processors = usable_processors();
    std::size_t count = processors.size();
    if (count == 0) count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 512);
    for (std::size_t i = 0; i < count; ++i) {
      auto worker = std::make_unique<Worker>();
      try {
        worker->thread = std::thread([&io = worker->io] { io.run(); });
      } catch (const std::system_error&) {
        break;  // fewer workers still serve
      }
      if (i < processors.size()) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(processors[i], &one);
        // A refusal leaves the worker free to run anywhere the process may.
        (void)::pthread_setaffinity_np(worker->thread.native_handle(), sizeof one, &one);
      }
      workers.push_back(std::move(worker));
    }
    busy_workers_ = workers.size();
    return !workers.empty();
  }

  // Lets idle workers end and waits for every worker thread.
  void join_workers() {
    for (auto& worker : workers) worker->guard.reset();
    for (auto& worker : workers) {
      if (worker->thread.joinable()) worker->thread.join();
    }
  }

  // Connections go to the workers in turn.
  Worker& next_worker() { return *workers[next_.fetch_add(1, std::memory_order_relaxed) % workers.size()]; }

  // On the session's worker. False once the stop began: a connection accepted then is closed.
  bool add_session(const std::shared_ptr<Session>& session) {
    Worker& worker = session->worker;
    if (worker.stopping) return false;
    worker.sessions.insert(session);
    return true;
  }

  void remove_session(const std::shared_ptr<Session>& session) {
    Worker& worker = session->worker;
    worker.sessions.erase(session);
    if (worker.stopping && worker.sessions.empty()) finish(worker);
  }

  // On the stop strand: no new connections, idle ones closed, active ones finish their request
  // and close; whatever is left when the grace period ends is cut off. A stop asked for again
  // with a shorter grace (the final exit during a stop) brings the cut-off forward.
  void begin_stop(Clock::duration grace) {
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
    // Armed before any worker can report its end, which cancels it.
    arm_cut_off(cut_off_at);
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

 private:
  // On the worker's thread: its last session has ended during the stop.
  void finish(Worker& worker) {
    if (worker.finished) return;
    worker.finished = true;
    worker.sweep.cancel();
    worker.guard.reset();
    if (busy_workers_.fetch_sub(1) == 1) {
      asio::post(stop_strand, [this] {
        all_finished_ = true;
        grace_timer.cancel();
      });
    }
  }

  // On the stop strand; a wait already armed is cancelled and ends without cutting off.
  void arm_cut_off(Clock::time_point at) {
    cut_off_at_ = at;
    grace_timer.expires_at(at);
    grace_timer.async_wait([this](error_code ec) {
      if (!ec) cut_off();
    });
  }

  // Every connection is closed, which ends a request reading its body or writing its answer;
  // store work is refused from here on, so a request can only wait for the work it has already
  // handed over.
  void cut_off() {
    pool.shut_down();
    background_pool.shut_down();
    for (auto& worker : workers) {
      asio::post(worker->io, [raw = worker.get()] {
        for (auto& session : raw->sessions) {
          error_code ignored;
          session->socket.close(ignored);
        }
      });
    }
  }

  std::atomic<bool> stopping_{false};
  // On the stop strand: when the connections will be cut off, and whether every worker is done.
  Clock::time_point cut_off_at_ = Clock::time_point::max();
  bool all_finished_ = false;
  std::atomic<std::size_t> busy_workers_{0};
  std::atomic<std::size_t> next_{0};
};

struct Outcome {
  std::optional<HttpResponse> response;  // none: the connection failed, nothing can be sent
  bool close = false;                    // the connection cannot carry another request
};

HttpResponse plain_text_response(http::status status, std::string text) {
  HttpResponse response = make_response(status, std::move(text));
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  return response;
}

bool expects_continue(const HttpRequestHead& head) {
  return beast::iequals(head[http::field::expect], "100-continue");
}

using Parser = http::request_parser<http::buffer_body>;

// The parser's verdict on bytes that are not HTTP, as against a connection that ended or
// timed out: only the first is answered.
bool is_malformed_request(const error_code& ec) {
  if (ec.category() != error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::need_buffer;
}

// The answer to a request head the parser refused: 431 for a head over the limit (414 when
// the request line alone is: the parser had not got through it), else 400, always closing.
HttpResponse malformed_head_response(const error_code& ec, const Parser& parser) {
  http::status status = http::status::bad_request;
  if (ec == http::error::header_limit) {
    status = parser.get().target().empty() ? http::status::uri_too_long
                                           : http::status::request_header_fields_too_large;
  }
  HttpResponse response{status, 11};
  response.keep_alive(false);
  return response;
}

// Why a request body could not be taken. The message is the text of the answer, which the
// route's edge writes in the route's form (`body_failure_outcome`).
enum class BodyFailure {
  WrongMediaType = 1,  // a JSON route's body of another type
  TooLarge,            // declared or decoded past the route's limit
  Unreadable,          // a malformed body or coding
  Lost,                // the connection failed: nothing can be sent
};

std::unexpected<Error> body_failure(BodyFailure kind, std::string text) {
  return fail_kind(kind, Error::text(std::move(text)));
}

// The answer to a body that could not be taken: a JSON route's error body, else plain text
// (413 or 400). Only a refused media type can leave the connection open, when the body was read.
Outcome body_failure_outcome(const Error& error, BodyKind kind, const Parser& parser) {
  if (error.is(BodyFailure::Lost)) return Outcome{std::nullopt, true};
  if (error.is(BodyFailure::WrongMediaType)) return Outcome{json_body_error_response(error.message), !parser.is_done()};
  if (kind == BodyKind::Json) return Outcome{json_body_error_response(error.message), true};
  const auto status = error.is(BodyFailure::TooLarge) ? http::status::payload_too_large : http::status::bad_request;
  return Outcome{plain_text_response(status, error.message), true};
}

// Reads and decodes the body the route asked for.
asio::awaitable<Result<std::string>> read_body(Session& session, beast::flat_buffer& buffer, Parser& parser,
                                               BodyKind kind) {
  const HttpRequestHead& head = parser.get().base();
  const bool json = kind == BodyKind::Json;
  const std::size_t limit = json ? kJsonBodyLimit : kRawBodyLimit;
  auto too_large = [&](bool declared) {
    if (!json) return body_failure(BodyFailure::TooLarge, "payload reached size limit");
    return body_failure(BodyFailure::TooLarge,
                        declared ? json_declared_too_large_text(*parser.content_length()) : json_overflow_text());
  };
  auto unreadable = [&](std::string_view message) {
    return body_failure(BodyFailure::Unreadable, payload_read_error_text(message));
  };
  auto lost = [] { return body_failure(BodyFailure::Lost, {}); };

  if (json && !is_json_media_type(head[http::field::content_type])) {
    co_return body_failure(BodyFailure::WrongMediaType, std::string(kContentTypeErrorText));
  }
  if (auto declared = parser.content_length(); declared && *declared > limit) co_return too_large(true);

  // Every Content-Encoding line counts, as one list; a coding we cannot undo refuses the body
  // before it is asked for.
  std::string codings;
  for (const auto& field : head) {
    if (field.name() != http::field::content_encoding) continue;
    if (!codings.empty()) codings += ',';
    codings += field.value();
  }
  auto order = decoding_order(codings);
  if (!order) co_return unreadable(order.error().message);

  std::string decoded;
  if (parser.is_done()) co_return decoded;
  if (expects_continue(head)) {
    http::response<http::empty_body> go_on{http::status::continue_, head.version()};
    session.expires_after(kIoTimeout);
    auto [ec, written] = co_await http::async_write(session.socket, go_on, use_tuple);
    if (ec) co_return lost();
  }
  auto decoder = BodyDecoder::make(*order);
  std::vector<char> chunk(16384);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    session.expires_after(kIoTimeout);
    auto [ec, read] = co_await http::async_read(session.socket, buffer, parser, use_tuple);
    if (ec == http::error::need_buffer) ec = {};
    // A malformed body (a bad chunk size, a chunk longer than it said) gets an answer; a
    // client that went away gets none.
    if (ec && is_malformed_request(ec)) co_return unreadable(ec.message());
    if (ec) co_return lost();
    std::size_t got = chunk.size() - parser.get().body().size;
    auto status = decoder->feed(std::string_view(chunk.data(), got), decoded, limit);
    if (!status) co_return unreadable(status.error().message);
    if (*status == DecodeStatus::Overflow) co_return too_large(false);
  }
  if (auto finished = decoder->finish(); !finished) co_return unreadable(finished.error().message);
  co_return decoded;
}

asio::awaitable<Outcome> handle_request(ServerCore& core, Session& session, beast::flat_buffer& buffer,
                                        Parser& parser) {
  const HttpRequestHead& head = parser.get().base();
  // An answer given before the body is read closes the connection: the unread body would
  // otherwise be parsed as the next request.
  auto early = [&](HttpResponse response) { return Outcome{std::move(response), !parser.is_done()}; };

  if (auto passed = etapi_gate(head, core.state.get()); !passed) co_return early(api_error_response(passed.error()));

  std::string_view target = head.target();
  const auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

  auto match = core.routes.match(head.method(), path);
  if (!match) co_return early(not_found_fallback_response());

  EtapiRequest request{head, path, query, {}, std::nullopt, {}, core.state, core.pool, core.background_pool};
  for (auto& [name, raw] : match->raw_params) {
    auto decoded = percent_decode_segment(raw);
    if (!decoded) co_return early(path_error_response(decoded.error().message));
    request.params.emplace_back(name, std::move(*decoded));
  }

  const RouteRow& route = *match->route;
  bool body_left = false;
  if (route.body == BodyKind::None) {
    body_left = !parser.is_done();
  } else {
    auto body = co_await read_body(session, buffer, parser, route.body);
    if (!body) co_return body_failure_outcome(body.error(), route.body, parser);
    std::string& bytes = *body;
    if (route.body == BodyKind::Json) {
      auto node = json::read_node(bytes);
      if (!node) co_return Outcome{json_deserialize_error_response(node.error().placed_text()), false};
      request.json = std::move(*node);
    } else {
      request.body = std::move(bytes);
    }
  }

  try {
    HttpResponse response = co_await route.handler(request);
    co_return Outcome{std::move(response), body_left};
  } catch (...) {
    co_return Outcome{api_error_response(ApiErrorCode::Internal, "request handler failed"), body_left};
  }
}

// Writes the response as Beast's serializer would ("HTTP/1.x NNN reason", the fields in their
// order, a blank line, the body) in one gathered send from the session's head buffer and the
// body, without a serializer and its state for every request. A chunked response (none of
// ours is) goes through the serializer.
asio::awaitable<error_code> write_response(Session& session, HttpResponse& response) {
  if (response.chunked()) {
    auto [ec, written] = co_await http::async_write(session.socket, response, use_tuple);
    co_return ec;
  }
  std::string& head = session.head;
  head.clear();
  const unsigned version = response.version();
  const unsigned code = response.result_int();
  const char status_line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                              static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100),
                              static_cast<char>('0' + (code / 10) % 10), static_cast<char>('0' + code % 10), ' '};
  head.append(status_line, sizeof status_line);
  const std::string_view reason = response.reason();
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& field : response.base()) {
    const std::string_view name = field.name_string();
    const std::string_view value = field.value();
    head.append(name.data(), name.size());
    head += ": ";
    head.append(value.data(), value.size());
    head += "\r\n";
  }
  head += "\r\n";
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(response.body())};
  auto [ec, written] = co_await asio::async_write(session.socket, buffers, use_tuple);
  co_return ec;
}

// Half-closes and reads what the client still sends for a moment, so it sees the answer
// rather than a reset.
asio::awaitable<void> close_gracefully(Session& session) {
  error_code ignored;
  session.socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::vector<char> sink(16384);
  std::size_t drained = 0;
  session.expires_after(kCloseTimeout);
  while (drained < kDrainLimit) {
    auto [ec, n] = co_await session.socket.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
    drained += n;
  }
  session.socket.close(ignored);
}

asio::awaitable<void> run_session(ServerCore& core, std::shared_ptr<Session> session) {
  if (!core.add_session(session)) {
    error_code ignored;
    session->socket.close(ignored);
    co_return;
  }
  beast::flat_buffer buffer;
  while (true) {
    session->idle = true;
    if (core.stopping()) break;
    Parser parser;
    parser.body_limit(boost::none);  // limits are ours, per route, on decoded bytes
    session->expires_after(kHeadTimeout);
    auto [ec, read] = co_await http::async_read_header(session->socket, buffer, parser, use_tuple);
    if (ec && is_malformed_request(ec)) {
      HttpResponse response = malformed_head_response(ec, parser);
      response.prepare_payload();
      session->expires_after(kIoTimeout);
      auto [write_ec, written] = co_await http::async_write(session->socket, response, use_tuple);
      if (!write_ec) co_await close_gracefully(*session);
      break;
    }
    if (ec) break;
    session->idle = false;
    session->expires_never();

    Outcome outcome = co_await handle_request(core, *session, buffer, parser);
    if (!outcome.response) break;
    HttpResponse& response = *outcome.response;
    const HttpRequestHead& head = parser.get().base();
    const bool keep = parser.keep_alive() && !outcome.close && !core.stopping();
    response.version(head.version());
    response.keep_alive(keep);
    response.prepare_payload();
    session->expires_after(kIoTimeout);
    if (const error_code write_ec = co_await write_response(*session, response)) break;
    if (!keep) {
      // A client that asked for the close sends nothing more: with nothing left unread the
      // connection closes at once rather than waiting to read the client's own close.
      error_code unread;
      if (!parser.keep_alive() && !outcome.close && session->socket.available(unread) == 0 && !unread) {
        session->socket.shutdown(tcp::socket::shutdown_send, unread);
        break;
      }
      co_await close_gracefully(*session);
      break;
    }
  }
  error_code ignored;
  session->socket.close(ignored);
  core.remove_session(session);
}

asio::awaitable<void> accept_loop(ServerCore& core, tcp::acceptor& acceptor) {
  while (acceptor.is_open()) {
    Worker& worker = core.next_worker();
    auto [ec, accepted] = co_await acceptor.async_accept(worker.io, use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      // Out of descriptors or a connection reset before it was taken: wait a moment, go on.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    error_code ignored;
    accepted.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(tcp::socket(std::move(accepted)), worker);
    asio::co_spawn(worker.io, run_session(core, std::move(session)), asio::detached);
  }
}

// The failure is the bind's error text, or "Could not bind to address" without any address.
Result<void> bind_acceptors(ServerCore& core, std::string_view address) {
  auto endpoints = TV_TRY(resolve_bind_address(address));
  std::optional<std::string> last_error;
  for (const auto& endpoint : endpoints) {
    auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(core.io));
    error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) {
      error_code ignored;
      // A v6 socket that also takes IPv4; a system that refuses the option keeps its default.
      if (endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(false), ignored);
      acceptor->set_option(asio::socket_base::reuse_address(true), ignored);
      acceptor->bind(endpoint, ec);
    }
    if (!ec) acceptor->listen(1024, ec);
    if (ec) {
      last_error = os_error_text(ec.value());
      continue;
    }
    core.acceptors.push_back(std::move(acceptor));
  }
  if (core.acceptors.empty()) return fail(last_error.value_or("Could not bind to address"));
  return {};
}

void serve(EtapiServerLaunch& launch) {
  auto state = std::make_shared<EtapiServerState>();
  state->app = launch.uses.app;
  state->notes = launch.uses.notes;
  state->trust = launch.uses.trust;
  state->token = launch.token;
  state->listen_address = launch.address;
  state->app_info = app_info_body(*state);
  auto core = std::make_shared<ServerCore>(std::move(state));
  build_etapi_app(core->routes);
  core->routes.add_rows(std::move(launch.hooks.extra_routes));

  if (auto bound = bind_acceptors(*core, launch.address); !bound) {
    launch.report->publish_failure(bound.error().message);
    return;
  }
  if (launch.hooks.before_publish) launch.hooks.before_publish();
  // No request worker, no server: the thread ends without a report, as when its run time
  // cannot be built.
  if (!core->start_workers()) return;

  auto [sender, receiver] = make_stop_signal();
  std::optional<StopSender> replaced;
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
  receiver.on_stop([stop_within] { stop_within(kGracePeriod); });
  // Also when the owner stopped before the slot held this server's signal.
  std::stop_callback at_exit(launch.owner_stop, [stop_within] { stop_within(kExitGracePeriod); });
  for (auto& acceptor : core->acceptors) {
    asio::co_spawn(acceptor->get_executor(), accept_loop(*core, *acceptor), asio::detached);
  }

  std::vector<std::thread> runtime;
  for (std::size_t i = 1; i < kRuntimeThreads; ++i) {
    try {
      runtime.emplace_back([&io = core->io] { io.run(); });
    } catch (const std::system_error&) {
      break;  // the server thread alone still runs it
    }
  }
  core->io.run();
  for (auto& thread : runtime) thread.join();
  core->join_workers();
  core->pool.shut_down();
  core->background_pool.shut_down();
}

}  // namespace

void run_etapi_server_thread(EtapiServerLaunch launch) {
  auto on_end = std::move(launch.hooks.on_thread_end);
  try {
    serve(launch);
  } catch (...) {
    // A failure of the run itself: the report (if none was sent) closes with the launch.
  }
  launch = EtapiServerLaunch{StartReportSender(nullptr)};
  if (on_end) on_end();
}

Result<void> start_etapi_server(ThreadOwner& threads, EtapiServerUses uses, std::string host, std::uint16_t port,
                                SecretText token, std::shared_ptr<EtapiStopSlot> slot, EtapiStartOptions options) {
  std::string address = host + ":" + std::to_string(port);
  if (auto probe = probe_bind_address(address); !probe) {
    return fail("Cannot bind " + address + ": " + probe.error().message);
  }
  auto report = std::make_shared<StartReport>();
  EtapiServerLaunch launch{StartReportSender(report), std::move(uses), {}, std::move(token), std::move(address),
                           std::move(slot), std::move(options.hooks)};
  auto started = threads.start([launch = std::move(launch)](std::stop_token stop) mutable {
    // A stop of the owner (at exit) empties the slot the way `etapi_stop` does; the server
    // itself stops on the token with the shorter grace.
    std::stop_callback stop_server(stop, [slot = launch.stop_slot] {
      if (slot) slot->stop();
    });
    launch.owner_stop = stop;
    run_etapi_server_thread(std::move(launch));
  });
  // No thread, no report: the same answer as a thread that ends without one.
  if (!started) return fail(std::string(kStartTimedOutText));
  return report->wait_until(std::chrono::steady_clock::now() + options.wait);
}

}  // namespace torvane::etapi
