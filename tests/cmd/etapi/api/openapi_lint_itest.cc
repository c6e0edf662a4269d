// The served API description checked by two outside OpenAPI 3.1 checkers, offline: the
// JSON-Schema validator (validate-api) and Redocly's linter, both installed into tools/npm by
// scripts/install-deps.sh. The document is fetched with curl from a running server.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "cmd/etapi/server/server.h"
#include "cmd/etapi/server_uses.h"
#include "lib/http/http_client.h"
#include "support/command_output.h"
#include "support/temp_dir.h"

namespace torvane::etapi {
namespace {

namespace fs = std::filesystem;

// The command's exit status and its standard output and error together.
testing::CommandRun run(const std::string& command) { return testing::run_command(command + " 2>&1"); }

fs::path tools_folder() { return fs::path(TORVANE_SOURCE_DIR) / "tools" / "npm"; }

// redocly takes Node 20.19 or newer; older Nodes cannot run the lint at all.
bool node_new_enough() {
  return run("node -e 'const [a,b]=process.versions.node.split(\".\").map(Number); "
             "process.exit(a>20||(a===20&&b>=19)?0:1)'")
             .status == 0;
}

TEST(OpenApiLint, ServedDocumentPassesBothCheckers) {
  if (run("command -v node").status != 0 || !node_new_enough()) {
    GTEST_SKIP() << "Node 20.19 or newer is not installed";
  }
  const fs::path bin = tools_folder() / "node_modules" / ".bin";
  ASSERT_TRUE(fs::exists(bin / "validate-api") && fs::exists(bin / "redocly"))
      << "run scripts/install-deps.sh to install the checkers into " << tools_folder();

  testing::TestServerUses app;
  auto slot = std::make_shared<HttpStopSlot>();
  ThreadOwner server_threads{"agent server"};
  const std::uint16_t port = testing::free_port();
  auto started = start_etapi_server(server_threads, app.events(), app.stores(), "127.0.0.1", port, "lint-token", slot);
  ASSERT_TRUE(started) << started.error().message;
  struct Stop {
    std::shared_ptr<HttpStopSlot> slot;
    ~Stop() { slot->stop(); }
  } stop{slot};

  testing::TempDir work;
  const fs::path document = work.path() / "openapi.json";
  testing::CommandRun fetched = run("curl -sS --fail -o '" + document.string() + "' -H 'Authorization: Bearer lint-token' " +
                    "http://127.0.0.1:" + std::to_string(port) + "/etapi/openapi.json");
  ASSERT_EQ(fetched.status, 0) << fetched.out;

  // No telemetry and no update check: the run stays offline.
  const std::string env = "HOME='" + work.path().string() +
                          "' REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true NO_UPDATE_NOTIFIER=1 ";
  testing::CommandRun validated = run(env + "'" + (bin / "validate-api").string() + "' '" + document.string() + "'");
  EXPECT_EQ(validated.status, 0) << validated.out;
  EXPECT_NE(validated.out.find("\"valid\": true"), std::string::npos) << validated.out;

  testing::CommandRun linted = run("cd '" + work.path().string() + "' && " + env + "'" + (bin / "redocly").string() +
                   "' lint --format=stylish '" + document.string() + "'");
  EXPECT_EQ(linted.status, 0) << linted.out;
  // Each finding is a line "line:column  severity  rule  message". The only ones are the two the
  // document has on purpose: no operationId and no license.
  std::istringstream lines(linted.out);
  int findings = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string where, severity, rule;
    words >> where >> severity >> rule;
    if (where.find(':') == std::string::npos || (severity != "warning" && severity != "error")) continue;
    ++findings;
    EXPECT_TRUE(severity == "warning" && (rule == "operation-operationId" || rule == "info-license")) << line;
  }
  EXPECT_GT(findings, 0) << "the linter's output no longer has the expected form:\n" << linted.out;
  EXPECT_NE(linted.out.find("Your API description is valid"), std::string::npos) << linted.out;
}

}  // namespace
}  // namespace torvane::etapi
