// A server's addresses: an address text resolved the way the bind does, the starter's
// probe of it, and the listening sockets the server thread binds.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/error.h"
#include "util/thread_owner.h"

namespace torvane::http {

// Resolves an address text the way the bind does: a socket address as it stands
// ("1.2.3.4:p", "[v6]:p"), else the part before the last ":" looked up as a host name. The
// error is the resolver's text.
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_bind_address(std::string_view address);

// How long the start waits for a host name's look-up: the resolver's own time-outs can run to
// minutes, with the window of the desktop program waiting on the start.
inline constexpr std::chrono::seconds kNameLookupBound{5};

// The same, a host name looked up on a thread of `threads` (the resolver cannot be woken, so
// that thread is left to finish on its own) and waited for at most `bound`; past it, the
// resolver's own text for a look-up that timed out ("failed to lookup address information:
// Temporary failure in name resolution").
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_bind_address_within(ThreadOwner& threads, std::string_view address,
                                                                                std::chrono::milliseconds bound);

// The starter's probe: socket, bind, listen(128) and close on each address until one works.
// The error is the text after "Cannot bind {addr}: ".
Result<void> probe_bind_addresses(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

// A listening acceptor (each on its own strand of `io`) for every address that binds; the
// failure is the last bind's error text, or "Could not bind to address" without any address.
Result<std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>>> bind_acceptors(
    boost::asio::io_context& io, const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

}  // namespace torvane::http
