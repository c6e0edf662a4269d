// Two applications in one process keep apart what they started: each ends only its own children.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "cmd/exec/exec_state.h"
#include "cmd/exec/exec_stream.h"
#include "support/app_fixture.h"
#include "util/json.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// The payload of the first `name` event of run `id`, waiting up to a generous bound.
std::optional<json::Value> wait_event(const RecordingShell& shell, const std::string& name, const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    for (const auto& event : shell.events()) {
      if (event.name != name) continue;
      auto payload = *json::read_value(event.payload);
      if (payload["id"] == id) return payload;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

bool has_event(const RecordingShell& shell, const std::string& name) {
  for (const auto& event : shell.events()) {
    if (event.name == name) return true;
  }
  return false;
}

// Starts a run whose child prints its own process id and then sleeps; returns that id.
pid_t start_sleeper(testing::AppFixture& fixture) {
  auto started = start_exec_stream(
      fixture.app.core, fixture.app.exec,
      ExecStreamStart{"sleeper", std::nullopt,
                      local_run(fixture.app.children, ProcessCommand{"sh", {"-c", "echo $$; exec sleep 300"}, {}})});
  EXPECT_TRUE(started);
  auto output = wait_event(fixture.shell, "exec-output", "sleeper");
  if (!output) return -1;
  return static_cast<pid_t>(std::stol((*output)["chunk"].get<std::string>()));
}

TEST(IsolatedApps, EndingOneApplicationsChildrenLeavesTheOthers) {
  testing::AppFixture first;
  testing::AppFixture second;
  const pid_t first_child = start_sleeper(first);
  const pid_t second_child = start_sleeper(second);
  ASSERT_GT(first_child, 0);
  ASSERT_GT(second_child, 0);

  first.app.children.end_all_trees(kRunTermGrace, kRunTermGrace + 1000ms);
  auto done = wait_event(first.shell, "exec-done", "sleeper");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["code"], 128 + SIGTERM);
  EXPECT_FALSE(has_event(second.shell, "exec-done"));
  EXPECT_EQ(::kill(second_child, 0), 0) << "the other application's child was ended";

  second.app.children.end_all_trees(kRunTermGrace, kRunTermGrace + 1000ms);
  EXPECT_TRUE(wait_event(second.shell, "exec-done", "sleeper"));
}

}  // namespace
}  // namespace torvane
