// The agent's note routes as the clients agents are built on use them: Python's requests and
// httpx (HTTP/1.1 and HTTP/2), Node's fetch and Go's net/http, each changing a note under If-Match.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cmd/etapi/agent_fixture.h"
#include "support/command_output.h"
#include "support/go_client.h"

namespace torvane::etapi {
namespace {

// Debian's own interpreter, where its packaged clients live (another python3 may come first on
// the path).
constexpr const char* kPython = "/usr/bin/python3";

std::string client_script(const std::string& name) {
  return std::string(TORVANE_SOURCE_DIR) + "/tests/cmd/etapi/clients/" + name;
}

using HttpClients = testing::AgentFixture;

TEST_F(HttpClients, PythonClientsChangeANoteOnlyUnderItsCurrentTag) {
  if (!std::filesystem::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  const auto run = testing::run_command(std::string(kPython) + " " + client_script("python_if_match.py") + " " +
                                        std::to_string(port_) + " " + testing::kAgentToken + " 2>&1");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
}

TEST_F(HttpClients, GoNetHttpChangesANoteOnlyUnderItsCurrentTag) {
  if (!testing::have_tool("go")) GTEST_SKIP() << "no go";
  const auto run =
      testing::run_go(client_script("go_if_match.go"), std::to_string(port_) + " " + testing::kAgentToken);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
}

TEST_F(HttpClients, NodeFetchChangesANoteOnlyUnderItsCurrentTag) {
  if (!testing::have_tool("node")) GTEST_SKIP() << "no node";
  const auto run = testing::run_command("node " + client_script("node_if_match.mjs") + " " + std::to_string(port_) + " " +
                                        testing::kAgentToken + " 2>&1");
  EXPECT_EQ(run.status, 0) << run.out;
}

}  // namespace
}  // namespace torvane::etapi
