// The handler of an agent route whose work runs on the blocking pool, written as three steps:
//
//   decode(request) -> Decoded<In>     on the I/O thread: what the job needs, copied out of the
//                                      path, the query or the raw body, or the answer to give
//                                      at once (a 400). A JSON-bodied row's decoder is
//                                      decode(request, body) and is handed the parsed body.
//   job(state, in) -> Out              on the blocking pool, never on an I/O thread; it holds
//                                      the server's state for as long as it runs.
//   answer(request, out) -> HttpResponse  back on the request's own executor; events are sent
//                                      from here.
//
// The pool's refusal and a job that throws answer `blocking_failure_response`; the answer sees
// only the job's own result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "cmd/etapi/server/server_state.h"
#include "lib/http/api_error.h"
#include "lib/http/blocking_pool.h"
#include "lib/http/http_types.h"
#include "lib/http/if_match.h"
#include "lib/http/routes.h"
#include "util/json.h"

namespace torvane::etapi {

// What a decoder gives: the job's input, or the answer to send without running it.
template <class In>
using Decoded = std::expected<In, HttpResponse>;

// A decoded record, or the 400 of its extractor: "Json deserialize error: …" for a body,
// "Query deserialize error: …" for a query.
template <class T>
Decoded<T> from_body(Result<T> read) {
  if (!read) return std::unexpected(json_deserialize_error_response(read.error().placed_text()));
  return std::move(*read);
}
template <class T>
Decoded<T> from_query(Result<T> read) {
  if (!read) return std::unexpected(query_error_response(read.error().message));
  return std::move(*read);
}

// The input of a route on one note: its id, a worklog's where the path names one, what the
// body or query held, and the request's If-Match, which a route that changes the note checks.
template <class T>
struct NoteInput {
  std::string id;
  std::string wid;  // empty where the path has no "{wid}"
  T value;
  std::optional<IfMatch> if_match;
};
struct Nothing {};

// The decoder of a route that needs nothing of its request.
inline Decoded<Nothing> no_input(EtapiRequest&) { return Nothing{}; }

template <class T>
Decoded<NoteInput<T>> on_note(const EtapiRequest& request, Decoded<T> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return NoteInput<T>{std::string(request.param("id")), std::string(request.param("wid")), std::move(*value),
                      read_if_match(request.head)};
}
inline Decoded<NoteInput<Nothing>> on_note(const EtapiRequest& request) { return on_note(request, Decoded<Nothing>()); }

namespace detail {

template <class Decode>
auto decode_request(const Decode& decode, EtapiRequest& request) {
  if constexpr (std::invocable<const Decode&, EtapiRequest&, const json::Node&>) {
    using Out = std::invoke_result_t<const Decode&, EtapiRequest&, const json::Node&>;
    // Only a row that reads a JSON body is handed one; any other answers as a failed handler.
    if (!request.json) return Out(std::unexpected(api_error_response(ApiErrorCode::Internal, "request handler failed")));
    return decode(request, *request.json);
  } else {
    return decode(request);
  }
}

template <class Decode, class Job, class Answer>
struct RouteSteps {
  Decode decode;
  Job job;
  Answer answer;
};

template <class Steps>
boost::asio::awaitable<HttpResponse> run_route(std::shared_ptr<const Steps> steps, EtapiRequest& request) {
  auto decoded = decode_request(steps->decode, request);
  if (!decoded) co_return std::move(decoded.error());
  // Named before the co_await: g++ 12 may destroy a temporary inside a co_await twice.
  auto work = [steps, state = request.state, in = std::move(*decoded)]() mutable { return steps->job(*state, in); };
  auto done = co_await run_blocking(request.pool, std::move(work));
  if (!done) co_return blocking_failure_response(done.error());
  co_return steps->answer(request, std::move(*done));
}

}  // namespace detail

template <class Decode, class Job, class Answer>
EtapiHandler blocking_route(Decode decode, Job job, Answer answer) {
  using Steps = detail::RouteSteps<Decode, Job, Answer>;
  auto steps = std::make_shared<const Steps>(Steps{std::move(decode), std::move(job), std::move(answer)});
  return [steps](EtapiRequest& request) { return detail::run_route(steps, request); };
}

}  // namespace torvane::etapi
