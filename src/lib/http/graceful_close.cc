#include "lib/http/graceful_close.h"

#include <vector>

namespace torvane::etapi {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kCloseTimeout = std::chrono::seconds(1);
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;

}  // namespace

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

}  // namespace torvane::etapi
