// connect_first against loopback listeners: ones that accept, ones that refuse, and ones that
// stay silent as an address behind a broken route does.
#include "cmd/ssh/address_race.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "util/unique_fd.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback endpoint of the family asked for, on a port of its own.
struct Endpoint {
  // sockaddr_storage has room for either family, so one member can be cast to the IPv4 or the IPv6
  // structure.
  sockaddr_storage address{};
  socklen_t size = 0;
  int family = AF_INET;
};

// The port is left at zero, which makes bind pick a free one. The endpoint has no usable port
// until Peer has read the chosen one back.
Endpoint loopback(int family) {
  Endpoint e;
  e.family = family;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&e.address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    e.size = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&e.address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    e.size = sizeof(sockaddr_in6);
  }
  return e;
}

// The family field can be read before knowing which structure the storage holds, and it then
// selects where the port lies. The port is stored in network order, hence ntohs.
std::uint16_t port_of(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                            : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

enum class Kind { Accepts, Refuses, Silent };

// A listener that accepts; a port that was bound and closed again (refuses); or a listener
// whose one-place queue a connection already fills, so the kernel drops every further SYN and
// a connect hears nothing.
struct Peer {
  // Setup failures are left in `usable` instead of being asserted here, so a test can choose
  // between failing and skipping, as the IPv6 test does.
  Peer(Kind kind, int family) : endpoint(loopback(family)) {
    listener = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The order matters: getsockname after bind overwrites the zero port in `endpoint` with the
    // one the kernel chose, and that is the address the tests later connect to.
    usable = listener && ::bind(listener.get(), reinterpret_cast<sockaddr*>(&endpoint.address), endpoint.size) == 0 &&
             ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&endpoint.address), &endpoint.size) == 0;
    if (!usable) return;
    if (kind == Kind::Refuses) {
      // With the listener closed nobody holds the port, so the kernel answers a connect with a
      // reset at once. The address stays in `endpoint`.
      listener.reset();
      return;
    }
    // On Linux a backlog of 0 still leaves room for one finished connection, and the filler takes
    // it.
    usable = ::listen(listener.get(), kind == Kind::Silent ? 0 : 8) == 0;
    if (kind == Kind::Silent && usable) {
      filler = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      // This blocking connect returns once the handshake is done, so the queue is already full
      // when a test gets to the address. Nothing here ever calls accept, so the place is not
      // freed.
      usable = filler && ::connect(filler.get(), reinterpret_cast<sockaddr*>(&endpoint.address), endpoint.size) == 0;
    }
  }
  Endpoint endpoint;
  UniqueFd listener;
  UniqueFd filler;
  bool usable = false;
};

// A getaddrinfo-shaped list over the peers, in their order.
struct AddressList {
  // The nodes point at each other and into `peers`. The vector therefore gets its full size at
  // once and must not grow, and the peers have to outlive the list.
  explicit AddressList(const std::deque<Peer>& peers) : nodes(peers.size()) {
    for (std::size_t i = 0; i < peers.size(); ++i) {
      nodes[i].ai_family = peers[i].endpoint.family;
      nodes[i].ai_socktype = SOCK_STREAM;
      nodes[i].ai_addr = reinterpret_cast<sockaddr*>(const_cast<sockaddr_storage*>(&peers[i].endpoint.address));
      nodes[i].ai_addrlen = peers[i].endpoint.size;
      nodes[i].ai_next = i + 1 < peers.size() ? &nodes[i + 1] : nullptr;
    }
  }
  const addrinfo* head() const { return nodes.empty() ? nullptr : nodes.data(); }
  std::vector<addrinfo> nodes;
};

// Links in /proc/self/fd that stand for sockets begin with "socket:", so pipes, files and the
// iterator's own directory handle are not counted. A link that cannot be read yields an empty path
// and is passed over.
std::size_t open_sockets() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:")) ++count;
  }
  return count;
}

TEST(ConnectFirst, TheFirstAddressThatAnswersWins) {
  struct Case {
    const char* what;
    std::vector<Kind> peers;
    std::chrono::milliseconds limit;
    RaceEnd end;
    std::size_t winner = 0;   // when Connected: which peer
    std::string error = "";  // when Failed
  };
  // Attempts start 100 ms apart in these cases, so two silent addresses delay the third by about
  // 200 ms, far below the 10 s limit. Only the all-silent case is meant to use up its limit, which
  // is why that one is short.
  const std::vector<Case> cases = {
      {"one that accepts", {Kind::Accepts}, 10s, RaceEnd::Connected, 0},
      {"a silent one first", {Kind::Silent, Kind::Accepts}, 10s, RaceEnd::Connected, 1},
      {"two silent ones first", {Kind::Silent, Kind::Silent, Kind::Accepts}, 10s, RaceEnd::Connected, 2},
      {"a refusing one first", {Kind::Refuses, Kind::Accepts}, 10s, RaceEnd::Connected, 1},
      {"the first accepts: the silent one is not waited for", {Kind::Accepts, Kind::Silent}, 10s, RaceEnd::Connected, 0},
      {"all refuse", {Kind::Refuses, Kind::Refuses}, 10s, RaceEnd::Failed, 0, "Connection refused (os error 111)"},
      {"all silent", {Kind::Silent, Kind::Silent}, 600ms, RaceEnd::TimedOut},
      {"no address", {}, 10s, RaceEnd::Failed, 0, "no address for the host"},
  };
  int never[2];
  ASSERT_EQ(::pipe2(never, O_CLOEXEC), 0);
  // The write end stays open and unused for the whole test, so the read end neither becomes
  // readable nor reports a hang-up, and no abort is ever signalled.
  const UniqueFd never_read(never[0]), never_written(never[1]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<Peer> peers;
    for (Kind kind : c.peers) {
      peers.emplace_back(kind, AF_INET);
      ASSERT_TRUE(peers.back().usable);
    }
    const AddressList list(peers);
    // Counted after the peers are built, because their listeners and fillers are sockets of this
    // process too.
    const std::size_t sockets_before = open_sockets();
    const auto started = Clock::now();
    RaceResult result = connect_first(list.head(), started + c.limit, never_read.get(), 100ms);
    ASSERT_EQ(result.end, c.end) << result.last_error;
    EXPECT_EQ(result.last_error, c.error);
    if (c.end == RaceEnd::Connected) {
      sockaddr_storage peer{};
      socklen_t size = sizeof peer;
      ASSERT_EQ(::getpeername(result.socket.get(), reinterpret_cast<sockaddr*>(&peer), &size), 0);
      EXPECT_EQ(port_of(peer), port_of(peers[c.winner].endpoint.address));
      // Every other attempt is closed: the winner is the one socket more.
      EXPECT_EQ(open_sockets(), sockets_before + 1);
    } else {
      EXPECT_FALSE(result.socket);
      EXPECT_EQ(open_sockets(), sockets_before);
    }
    if (c.end == RaceEnd::TimedOut) {
      // The clock was read before the call and the deadline derives from that reading, so a return
      // before the limit would show. There is no upper bound, which keeps a slow machine from
      // failing the test.
      EXPECT_GE(Clock::now() - started, c.limit);
    }
  }
}

TEST(ConnectFirst, AnAbortEndsTheWaitAtOnce) {
  std::deque<Peer> peers;
  peers.emplace_back(Kind::Silent, AF_INET);
  ASSERT_TRUE(peers.back().usable);
  const AddressList list(peers);
  int abort_pipe[2];
  ASSERT_EQ(::pipe2(abort_pipe, O_CLOEXEC), 0);
  const UniqueFd abort_read(abort_pipe[0]), abort_write(abort_pipe[1]);
  // The byte is in the pipe before connect_first starts, so no second thread is needed. The one
  // address is silent and the limit is 60 s, so a missed abort would end as TimedOut instead.
  ASSERT_EQ(::write(abort_write.get(), "x", 1), 1);
  const RaceResult result = connect_first(list.head(), Clock::now() + 60s, abort_read.get());
  EXPECT_EQ(result.end, RaceEnd::Aborted);
  EXPECT_FALSE(result.socket);
}

// The families take turns: behind two silent IPv6 addresses the IPv4 one is the second attempt,
// so it is reached within a limit shorter than two attempts' delays.
TEST(ConnectFirst, TheFamiliesTakeTurns) {
  std::deque<Peer> peers;
  peers.emplace_back(Kind::Silent, AF_INET6);
  if (!peers.back().usable) GTEST_SKIP() << "no IPv6 loopback here";
  peers.emplace_back(Kind::Silent, AF_INET6);
  peers.emplace_back(Kind::Accepts, AF_INET);
  ASSERT_TRUE(peers[1].usable && peers[2].usable);
  const AddressList list(peers);
  int never[2];
  ASSERT_EQ(::pipe2(never, O_CLOEXEC), 0);
  const UniqueFd never_read(never[0]), never_written(never[1]);
  // Taking turns starts the IPv4 attempt second, after about 1 s, which is inside the 1800 ms. In
  // plain list order it would come third, after about 2 s, and the deadline would pass first.
  const RaceResult result = connect_first(list.head(), Clock::now() + 1800ms, never_read.get(), 1s);
  ASSERT_EQ(result.end, RaceEnd::Connected);
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  ASSERT_EQ(::getpeername(result.socket.get(), reinterpret_cast<sockaddr*>(&peer), &size), 0);
  EXPECT_EQ(peer.ss_family, AF_INET);
}

}  // namespace
}  // namespace torvane
