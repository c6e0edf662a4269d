#include "lib/http/request_body.h"

#include <boost/beast/core/string.hpp>
#include <algorithm>
#include <boost/beast/http.hpp>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "lib/http/api_error.h"

namespace torvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

bool expects_continue(const HttpRequestHead& head) {
  return beast::iequals(head[http::field::expect], "100-continue");
}

// Why a request body could not be taken. The message is the detail of the error answer
// (`body_failure_outcome`).
enum class BodyFailure {
  WrongMediaType = 1,  // a JSON route's body of another type
  TooLarge,            // declared or decoded past the route's limit
  Unreadable,          // a coding that cannot be undone, or a body that ended short
  Malformed,           // framing the parser refused: where the body ends is unknown
  Lost,                // the connection failed: nothing can be sent
  TimedOut,            // no byte for too long, or the whole past its bound
  Shed,                // its place among the body holders went to a newer body
};

std::unexpected<Error> body_failure(BodyFailure kind, std::string text) {
  return fail_kind(kind, Error::text(std::move(text)));
}

// What the parser refused in a body, in our words rather than the library's.
std::string_view malformed_body_text(const boost::system::error_code& ec) {
  if (ec == beast::http::error::bad_chunk || ec == beast::http::error::bad_chunk_extension) return "a malformed chunk";
  return "a malformed body";
}

constexpr std::string_view kCutShortBodyText = "the body ended before its declared length";
constexpr std::string_view kShedBodyText =
    "Error that occur during reading payload: the body came too slowly while too many others were arriving";

}  // namespace

RequestOutcome body_failure_outcome(const Error& error, const Parser& parser) {
  if (error.is(BodyFailure::Lost)) return RequestOutcome{std::nullopt, true};
  if (error.is(BodyFailure::TimedOut) || error.is(BodyFailure::Shed)) {
    HttpResponse response = json_body_error_response(error.message);
    response.result(http::status::request_timeout);
    return RequestOutcome{std::move(response), true,
                          error.is(BodyFailure::Shed) ? AfterAnswer::Close : AfterAnswer::Drop};
  }
  // A refused media type leaves the connection open when the body was read.
  const bool close = !error.is(BodyFailure::WrongMediaType) || !parser.is_done();
  // After a body the parser refused, it cannot find the body's end.
  const AfterAnswer after = error.is(BodyFailure::Malformed) ? AfterAnswer::Drain : AfterAnswer::Parse;
  return RequestOutcome{json_body_error_response(error.message), close, after};
}

asio::awaitable<Result<std::string>> read_body(ServerCore& core, Session& session, beast::flat_buffer& buffer,
                                               Parser& parser,
                                               BodyKind kind, std::span<const ContentCoding> transfer_undo) {
  const HttpRequestHead& head = parser.get().base();
  const bool json = kind == BodyKind::Json;
  const std::size_t limit = json ? kJsonBodyLimit : kRawBodyLimit;
  auto too_large = [&](bool declared) {
    if (declared) {
      const std::size_t length = *parser.content_length();
      return body_failure(BodyFailure::TooLarge,
                          json ? json_declared_too_large_text(length) : raw_declared_too_large_text(length));
    }
    return body_failure(BodyFailure::TooLarge, json ? json_overflow_text() : raw_overflow_text());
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
  auto content_order = decoding_order(codings);
  if (!content_order) co_return unreadable(content_order.error().message);
  // The transfer codings were applied last, so they are undone first.
  std::vector<ContentCoding> order(transfer_undo.begin(), transfer_undo.end());
  order.insert(order.end(), content_order->begin(), content_order->end());
  if (order.size() > kMaxContentCodings) {
    co_return unreadable(fmt::format("more than {} content codings", kMaxContentCodings));
  }

  std::string decoded;
  if (parser.is_done()) co_return decoded;
  if (expects_continue(head)) {
    beast::http::response<beast::http::empty_body> go_on{http::status::continue_, head.version()};
    session.expires_after(kIoTimeout);
    auto [ec, written] = co_await beast::http::async_write(session.socket, go_on, use_tuple);
    if (ec) co_return lost();
  }
  auto decoder = BodyDecoder::make(order);
  std::vector<char> chunk(16384);
  // The client paces the body: it may hold the connection only so long, and only while the
  // bodies in flight leave room for every other client.
  const ConnectionTimes& times = core.times;
  BodyHolders::Place place(core.body_holders, session, BodyHold::Reading);
  session.body_overdue = false;
  session.body_shed = false;
  const Clock::time_point end = Clock::now() + times.body_total;
  auto timed_out = [&] {
    if (session.body_shed) return body_failure(BodyFailure::Shed, std::string(kShedBodyText));
    if (Clock::now() >= end) {
      return body_failure(BodyFailure::TimedOut, payload_read_error_text(fmt::format(
          "the body took longer than {} s", std::chrono::duration_cast<std::chrono::seconds>(times.body_total).count())));
    }
    return body_failure(BodyFailure::TimedOut, payload_read_error_text(fmt::format(
        "the body stopped arriving (no byte for {} s)",
        std::chrono::duration_cast<std::chrono::seconds>(times.body_idle).count())));
  };
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    const Clock::time_point now = Clock::now();
    if (now >= end) co_return timed_out();
    session.expires_after(std::min<Clock::duration>(times.body_idle, end - now));
    auto [ec, read] = co_await beast::http::async_read_some(session.socket, buffer, parser, use_tuple);
    if (session.body_overdue) co_return timed_out();
    if (ec == beast::http::error::need_buffer) ec = {};
    // A malformed body (a bad chunk size, a chunk longer than it said) gets an answer, and so
    // does one that ended short of its length while the client still listens; a client that
    // went away gets none.
    if (ec && is_malformed_request(ec)) {
      co_return body_failure(BodyFailure::Malformed, payload_read_error_text(malformed_body_text(ec)));
    }
    if (ec == beast::http::error::partial_message) co_return unreadable(kCutShortBodyText);
    if (ec) co_return lost();
    std::size_t got = chunk.size() - parser.get().body().size;
    auto status = decoder->feed(std::string_view(chunk.data(), got), decoded, limit);
    if (!status) co_return unreadable(status.error().message);
    if (*status == DecodeStatus::Overflow) co_return too_large(false);
  }
  // The body's own bounds end with it; what follows keeps the bound it had before.
  session.expires_after(kIoTimeout);
  if (auto finished = decoder->finish(); !finished) co_return unreadable(finished.error().message);
  co_return decoded;
}

}  // namespace torvane::http
