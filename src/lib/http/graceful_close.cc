/*
 * Winds a connection down in one coroutine: the send side is shut, one of two loops reads into a
 * scratch buffer, and the socket is closed. Both loops ask the same helper before every read; it
 * renews the session's deadline and ends the loop once the total time is spent.
 */
#include "lib/http/graceful_close.h"

#include <algorithm>
#include <vector>

#include <boost/beast/http/read.hpp>

namespace torvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kBriefLinger = std::chrono::seconds(1);

}  // namespace

asio::awaitable<void> close_gracefully(ServerCore& core, Session& session, beast::flat_buffer& buffer, Parser* parser,
                                       AfterAnswer after) {
  error_code ignored;
  session.socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (after == AfterAnswer::Close) {
    session.socket.close(ignored);
    co_return;
  }
  Clock::duration total = core.times.linger_total;
  if (after == AfterAnswer::Drop || core.stopping()) total = std::min<Clock::duration>(total, kBriefLinger);
  const Clock::time_point end = Clock::now() + total;
  // Whatever it lingers for, a stop closes it like a connection waiting for a request.
  session.idle = true;
  BodyHolders::Place place(core.body_holders, session, BodyHold::Lingering);
  std::vector<char> sink(16384);
  auto next_read = [&] {
    const Clock::time_point now = Clock::now();
    if (now >= end) return false;
    // The nearer limit wins, so a client trickling bytes cannot stretch the total: with 5 s
    // allowed idle and 2 s left, the deadline is 2 s away.
    session.expires_after(std::min<Clock::duration>(core.times.linger_idle, end - now));
    return true;
  };
  const bool parse = after == AfterAnswer::Parse && parser != nullptr && !parser->is_done();
  while (parse && !parser->is_done() && next_read()) {
    // The parser moves this pointer and shrinks the size as it writes, so both are reset before
    // each read; need_buffer then only means the scratch space is full.
    parser->get().body().data = sink.data();
    parser->get().body().size = sink.size();
    auto [ec, read] = co_await beast::http::async_read_some(session.socket, buffer, *parser, use_tuple);
    if (ec && ec != beast::http::error::need_buffer) break;
  }
  if (!parse) {
    buffer.consume(buffer.size());
    while (next_read()) {
      auto [ec, n] = co_await session.socket.async_read_some(asio::buffer(sink), use_tuple);
      if (ec) break;
    }
  }
  session.socket.close(ignored);
}

}  // namespace torvane::http
