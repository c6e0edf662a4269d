#include "cmd/ssh/ssh_client.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

// libssh refuses these options only when it runs out of memory, which a test cannot arrange:
// this program's own ssh_options_set stands in front of libssh's and refuses the one option a
// test names, passing every other call through.
namespace {
std::atomic<int> refused_option{-1};
}  // namespace

extern "C" int ssh_options_set(ssh_session session, enum ssh_options_e type, const void* value) {
  using Real = int (*)(ssh_session, enum ssh_options_e, const void*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "ssh_options_set"));
  if (static_cast<int>(type) == refused_option.load()) return SSH_ERROR;
  return real(session, type, value);
}

namespace torvane {
namespace {

// A loopback port that was just free: bound, read back and closed again.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The lookups belong to whoever owns the connections: two owners share none, and a connection
// handed stopped ones cannot resolve a name.
TEST(SshConnection, ItsNameLookupRunsOnTheLookupsItWasHanded) {
  NameLookups stopped;
  stopped.threads.stop();
  NameLookups other;
  SshConnection connection(stopped, HomeFolder::from_environment());
  auto connected = connection.connect("localhost", 22, std::chrono::steady_clock::now() + std::chrono::seconds(60), 60);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message, "Connection failed: ssh name lookup threads are stopped");

  // The same name on lookups that run gets past the lookup, to a port where nothing listens.
  SshConnection elsewhere(other, HomeFolder::from_environment());
  auto refused = elsewhere.connect("localhost", closed_port(), std::chrono::steady_clock::now() + std::chrono::seconds(60), 60);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Connection failed: ")) << refused.error().message;
  EXPECT_NE(refused.error().message, connected.error().message);
}

// A loopback listener that never speaks: the TCP connect succeeds, and an SSH handshake with it
// would wait for the banner until the deadline.
struct SilentListener {
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// The options that keep the system's SSH files out of a connection: when libssh refuses one,
// the connection fails before a byte is sent, and says which.
TEST(SshConnection, AnOptionThatKeepsTheSystemsFilesOutFailsTheConnectionWhenRefused) {
  struct Case {
    ssh_options_e option;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {SSH_OPTIONS_PROCESS_CONFIG, "Connection failed: cannot keep the SSH configuration files out"},
      {SSH_OPTIONS_KNOWNHOSTS, "Connection failed: cannot keep the user's known_hosts file out"},
      {SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "Connection failed: cannot keep the system's known_hosts file out"},
  };
  SilentListener listener;
  NameLookups lookups;
  for (const Case& c : cases) {
    refused_option.store(static_cast<int>(c.option));
    SshConnection connection(lookups, HomeFolder::from_environment());
    auto connected =
        connection.connect("127.0.0.1", listener.port, std::chrono::steady_clock::now() + std::chrono::seconds(2), 2);
    refused_option.store(-1);
    ASSERT_FALSE(connected) << c.expected;
    EXPECT_EQ(connected.error().message, c.expected);
  }
  // Nothing refused: the same connection gets past the options, to the silent server's banner.
  SshConnection connection(lookups, HomeFolder::from_environment());
  auto waited = connection.connect("127.0.0.1", listener.port, std::chrono::steady_clock::now() + std::chrono::seconds(1), 1);
  ASSERT_FALSE(waited);
  EXPECT_FALSE(waited.error().message.starts_with("Connection failed: cannot keep")) << waited.error().message;
}

}  // namespace
}  // namespace torvane
