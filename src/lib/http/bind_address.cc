/*
 * Turns an address text into endpoints, tests whether one can be bound, and opens the listening
 * sockets. A numeric address is parsed directly and any other host goes to the system resolver, on
 * a separate thread when the wait must be bounded. The probe closes its socket again and reserves
 * nothing, so bind_acceptors can still fail after a good probe. The probe stops at the first
 * address that works, while bind_acceptors keeps each one that does.
 */
#include "lib/http/bind_address.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <optional>
#include <string>

#include "util/bounded_wait.h"

namespace torvane::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be digits that fit 16 bits: "80x" stops early and "65536" is out of range,
  // while "0" passes.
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
    // For "[::1]:80" close is 4, so the address is the 3 characters from index 1 and the port
    // starts at index 6.
    auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (ec || !port) return std::nullopt;
    return tcp::endpoint(address, *port);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  // No value means only "not a numeric address": "localhost:80" ends here and is then looked up by
  // the caller.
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
  // The family stays unspecified, so IPv4 and IPv6 both come back; fixing the socket type avoids
  // the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // For this code the real reason is in errno, not in the resolver's own text.
    if (rc == EAI_SYSTEM) return fail(os_error_text(errno));
    return fail(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
  }
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* item = found; item != nullptr; item = item->ai_next) {
    if (item->ai_family == AF_INET || item->ai_family == AF_INET6) {
      tcp::endpoint endpoint;
      // The copy brings the family with it, which decides where the port is written, so the port
      // is set afterwards. The look-up had no service name and left the port at 0.
      std::memcpy(endpoint.data(), item->ai_addr, item->ai_addrlen);
      endpoint.port(*port);
      endpoints.push_back(endpoint);
    }
  }
  ::freeaddrinfo(found);
  return endpoints;
}

Result<std::vector<tcp::endpoint>> resolve_bind_address_within(ThreadOwner& threads, std::string_view address,
                                                               std::chrono::milliseconds bound) {
  // A socket address needs no look-up, nor anything malformed.
  if (address.find('\0') != std::string_view::npos || parse_socket_address(address)) return resolve_bind_address(address);
  using Found = Result<std::vector<tcp::endpoint>>;
  // Shared with the thread, which may finish after this function has given up waiting and
  // returned.
  auto answer = std::make_shared<std::promise<Found>>();
  std::future<Found> found = answer->get_future();
  // The thread takes its own copy of the text, since the caller's view may be gone by the time it
  // runs.
  TV_TRY(threads.start([answer, address = std::string(address)](std::stop_token) {
    answer->set_value(resolve_bind_address(address));
  }));
  if (auto done = value_within(found, bound)) return std::move(*done);
  return fail(std::string("failed to lookup address information: ") + ::gai_strerror(EAI_AGAIN));
}

Result<void> probe_bind_addresses(const std::vector<tcp::endpoint>& endpoints) {
  std::optional<std::string> last_error;
  for (const auto& endpoint : endpoints) {
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_error = os_error_text(errno);
      continue;
    }
    int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // without it a restart may wait out TIME_WAIT
    if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 || ::listen(fd, 128) != 0) {
      // The text is made before close, which may change errno.
      last_error = os_error_text(errno);
      ::close(fd);
      continue;
    }
    ::close(fd);
    return {};
  }
  return fail(last_error.value_or("could not resolve to any addresses"));
}

Result<std::vector<std::unique_ptr<tcp::acceptor>>> bind_acceptors(asio::io_context& io,
                                                                   const std::vector<tcp::endpoint>& endpoints) {
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::optional<std::string> last_error;
  for (const auto& endpoint : endpoints) {
    auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(io));
    error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) {
      // Options report into their own variable, so a refused option does not stop the bind. They
      // are set before the bind, as v6_only has no effect on a socket already bound.
      error_code ignored;
      // A v6 socket that also takes IPv4; a system that refuses the option keeps its default.
      if (endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(false), ignored);
      acceptor->set_option(asio::socket_base::reuse_address(true), ignored);
      acceptor->bind(endpoint, ec);
    }
    if (!ec) acceptor->listen(1024, ec);
    if (ec) {
      // Kept only for the case that no address works; one success is enough for the result to
      // leave out the failures.
      last_error = os_error_text(ec.value());
      continue;
    }
    acceptors.push_back(std::move(acceptor));
  }
  if (acceptors.empty()) return fail(last_error.value_or("Could not bind to address"));
  return acceptors;
}

}  // namespace torvane::http
