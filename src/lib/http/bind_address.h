// The agent server's addresses: an address text resolved the way the bind does, the starter's
// probe of it, and the listening sockets the server thread binds.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/error.h"

namespace torvane::etapi {

// Resolves an address text the way the bind does: a socket address as it stands
// ("1.2.3.4:p", "[v6]:p"), else the part before the last ":" looked up as a host name. The
// error is the resolver's text.
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_bind_address(std::string_view address);

// The starter's probe: socket, bind, listen(128) and close on each address until one works.
// The error is the text after "Cannot bind {addr}: ".
Result<void> probe_bind_address(std::string_view address);

// A listening acceptor (each on its own strand of `io`) for every resolved address that binds;
// the failure is the last bind's error text, or "Could not bind to address" without any address.
Result<std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>>> bind_acceptors(boost::asio::io_context& io,
                                                                                   std::string_view address);

}  // namespace torvane::etapi
