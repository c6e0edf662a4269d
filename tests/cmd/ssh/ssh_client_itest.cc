#include "cmd/ssh/ssh_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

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
  SshConnection connection(stopped);
  auto connected = connection.connect("localhost", 22, std::chrono::steady_clock::now() + std::chrono::seconds(60), 60);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message, "Connection failed: ssh name lookup threads are stopped");

  // The same name on lookups that run gets past the lookup, to a port where nothing listens.
  SshConnection elsewhere(other);
  auto refused = elsewhere.connect("localhost", closed_port(), std::chrono::steady_clock::now() + std::chrono::seconds(60), 60);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Connection failed: ")) << refused.error().message;
  EXPECT_NE(refused.error().message, connected.error().message);
}

}  // namespace
}  // namespace torvane
