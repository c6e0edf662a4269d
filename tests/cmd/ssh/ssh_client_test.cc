#include "cmd/ssh/ssh_client.h"

#include <gtest/gtest.h>

#include <chrono>

namespace torvane {
namespace {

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
  EXPECT_EQ(other.threads.running(), 0u);
}

}  // namespace
}  // namespace torvane
