#include "lib/http/connection.h"

#include <exception>
#include <new>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/http/api_error.h"
#include "lib/http/framing.h"
#include "lib/http/token_check.h"
#include "lib/http/graceful_close.h"
#include "lib/http/head_reader.h"
#include "lib/http/request_body.h"
#include "lib/http/request_outcome.h"
#include "lib/http/response_writer.h"

namespace torvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// What the parser refused in a request head, in our words rather than the library's.
std::string_view malformed_head_text(const error_code& ec, const Parser& parser) {
  if (ec == beast::http::error::header_limit) {
    return parser.get().target().empty() ? "the request target is too long" : "the request head is too large";
  }
  if (ec == beast::http::error::bad_content_length) return "an unreadable Content-Length";
  if (ec == beast::http::error::multiple_content_length) return "more than one Content-Length";
  return "a malformed request head";
}

// The answer to a request head the parser refused, in the error body: 431 for a head over the
// limit (414 when the request line alone is: the parser had not got through it), else 400,
// always closing.
HttpResponse malformed_head_response(const error_code& ec, const Parser& parser) {
  HttpResponse response = api_error_response(ApiErrorCode::Invalid, malformed_head_text(ec, parser));
  if (ec == beast::http::error::header_limit) {
    response.result(parser.get().target().empty() ? http::status::uri_too_long
                                                  : http::status::request_header_fields_too_large);
  }
  response.keep_alive(false);
  return response;
}

// The answer to a head whose body cannot be framed or that names no host, in the error body:
// the connection closes, so no byte after the head is read as a request.
HttpResponse refused_framing_response(const Error& refusal) {
  HttpResponse response = api_error_response(ApiErrorCode::Invalid, refusal.message);
  response.result(refusal_status(refusal));
  response.keep_alive(false);
  return response;
}

// What the head alone decides: the route and the request it runs with, or an early answer.
struct RoutedRequest {
  const RouteRow& route;
  HttpRequest request;
};
using HeadVerdict = std::variant<RoutedRequest, RequestOutcome>;

HeadVerdict route_head(ServerCore& core, const Parser& parser) {
  const HttpRequestHead& head = parser.get().base();
  // An answer given before the body is read closes the connection: the unread body would
  // otherwise be parsed as the next request.
  auto early = [&](HttpResponse response) { return HeadVerdict{RequestOutcome{std::move(response), !parser.is_done()}}; };

  if (auto passed = admit_request(head, core.state.get()); !passed) return early(api_error_response(passed.error()));

  const RequestTarget target = split_request_target(head.target());
  auto match = core.routes.match(head.method(), target.path);
  if (!match) return early(not_found_fallback_response());

  // The parameters are decoded in place: the match's list becomes the request's.
  for (auto& [name, value] : match->raw_params) {
    auto decoded = percent_decode_segment(value);
    if (!decoded) return early(path_error_response(decoded.error().message));
    value = std::move(*decoded);
  }
  return HeadVerdict{std::in_place_type<RoutedRequest>, *match->route,
                     HttpRequest{head, target.path, target.query, std::move(match->raw_params), std::nullopt, {},
                                 core.pool, core.background_pool}};
}

// Reads the body the route asked for into the request; the answer when it cannot be taken.
asio::awaitable<std::optional<RequestOutcome>> take_body(ServerCore& core, Session& session, beast::flat_buffer& buffer,
                                                         Parser& parser, RoutedRequest& routed,
                                                         std::span<const ContentCoding> transfer_undo) {
  auto body = co_await read_body(core, session, buffer, parser, routed.route.body, transfer_undo);
  if (!body) co_return body_failure_outcome(body.error(), parser);
  std::string& bytes = *body;
  if (routed.route.body == BodyKind::Json) {
    auto node = json::read_node(bytes);
    if (!node) co_return RequestOutcome{json_deserialize_error_response(node.error().placed_text()), false};
    routed.request.json = std::move(*node);
  } else {
    routed.request.body = std::move(bytes);
  }
  co_return std::nullopt;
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
    const error_code ec = co_await read_request_head(*session, buffer, parser);
    std::optional<HttpResponse> refused;
    Result<std::vector<ContentCoding>> framing;
    if (ec && is_malformed_request(ec)) {
      refused = malformed_head_response(ec, parser);
    } else if (!ec) {
      framing = check_request_framing(parser.get().base(), parser.chunked());
      if (!framing) refused = refused_framing_response(framing.error());
    }
    if (refused) {
      HttpResponse& response = *refused;
      if (!ec) response.version(parser.get().version());
      // A head the parser refused before its request line ended has no method to go by.
      if (const auto [write_ec, written] = co_await write_response(*session, response, parser.get().method()); write_ec) break;
      // Where such a request's body ends cannot be told.
      co_await close_gracefully(core, *session, buffer, nullptr, AfterAnswer::Drain);
      break;
    }
    if (ec) break;
    session->idle = false;
    session->expires_never();

    // The request and the route's call live in the connection's frame, not in a coroutine of
    // their own: a frame that large is not one Asio keeps for reuse, so each request took one
    // from malloc and pushed a kept frame out.
    RequestOutcome outcome;
    try {
      HeadVerdict verdict = route_head(core, parser);
      auto* routed = std::get_if<RoutedRequest>(&verdict);
      // An answer (or a lost connection) before the route's call.
      std::optional<RequestOutcome> decided;
      if (!routed) {
        decided = std::move(std::get<RequestOutcome>(verdict));
      } else if (routed->route.body != BodyKind::None) {
        decided = co_await take_body(core, *session, buffer, parser, *routed, *framing);
      }
      if (decided) {
        outcome = std::move(*decided);
      } else {
        const bool body_left = routed->route.body == BodyKind::None && !parser.is_done();
        try {
          // Awaited into a variable of its own: g++ 12 destroys a temporary twice when the
          // await sits in a braced initializer.
          HttpResponse response = co_await routed->route.handler(routed->request);
          outcome = RequestOutcome{std::move(response), body_left};
        } catch (...) {
          outcome = RequestOutcome{api_error_response(ApiErrorCode::Internal, "request handler failed"), body_left};
        }
      }
    } catch (const std::bad_alloc&) {
      // Memory ran out reading or handling the request: what it held is freed by now, and the
      // client gets its answer at once rather than a connection that says nothing.
      outcome = RequestOutcome{api_error_response(ApiErrorCode::Internal, "out of memory"), true};
    } catch (const std::exception& error) {
      outcome = RequestOutcome{api_error_response(ApiErrorCode::Internal, std::string("request failed: ") + error.what()), true};
    }
    if (!outcome.response) break;
    HttpResponse& response = *outcome.response;
    const HttpRequestHead& head = parser.get().base();
    const bool keep = parser.keep_alive() && !outcome.close && !core.stopping();
    response.version(head.version());
    response.keep_alive(keep);
    if (const auto [write_ec, written] = co_await write_response(*session, response, head.method()); write_ec) break;
    if (!keep) {
      // A client that asked for the close sends nothing more: with nothing left unread the
      // connection closes at once rather than waiting to read the client's own close.
      error_code unread;
      if (!parser.keep_alive() && !outcome.close && session->socket.available(unread) == 0 && !unread) {
        session->socket.shutdown(tcp::socket::shutdown_send, unread);
        break;
      }
      co_await close_gracefully(core, *session, buffer, &parser, outcome.after);
      break;
    }
  }
  error_code ignored;
  session->socket.close(ignored);
  core.remove_session(session);
}

}  // namespace

asio::awaitable<void> accept_loop(ServerCore& core, tcp::acceptor& acceptor) {
  while (acceptor.is_open()) {
    if (!core.connection_room()) {
      // Full: a connection's end makes room soon; the stop closes the acceptor meanwhile.
      asio::steady_timer wait(acceptor.get_executor(), std::chrono::milliseconds(2));
      co_await wait.async_wait(use_tuple);
      continue;
    }
    const std::shared_ptr<Worker> taken = core.take_worker();
    if (!taken) break;  // the stop began
    Worker& worker = *taken;
    auto [ec, accepted] = co_await acceptor.async_accept(worker.io, use_tuple);
    if (ec) {
      core.release_worker(worker);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      // Out of descriptors or a connection reset before it was taken: wait a moment, go on.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    error_code ignored;
    accepted.set_option(tcp::no_delay(true), ignored);
    // Answers are sent at once where the socket has room (see write_response).
    accepted.non_blocking(true, ignored);
    auto session = std::make_shared<Session>(tcp::socket(std::move(accepted)), worker);
    asio::co_spawn(worker.io, run_session(core, std::move(session)), asio::detached);
  }
}

}  // namespace torvane::http
