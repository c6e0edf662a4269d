// The gcloud key wrapper run for real: ssh-agent, sh and ssh-add from OpenSSH, with a stand-in
// gcloud on PATH that reports what the agent holds and the arguments it got.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/ssh/ssh_guards.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// POSIX leaves it to the program to declare this. Passing it to the child hands on the variables
// that ScopedEnv has changed.
extern char** environ;

namespace torvane {
namespace {

using testing::read_file;
using testing::write_file;

// Gives the exit code, or -1 when the program could not be started or was ended by a signal, so -1
// cannot be mistaken for a real code.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  // The pointers borrow from argv, which outlives the call. posix_spawnp takes char* without
  // writing through it, and the null pushed after the loop ends the list.
  for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(GcloudWrapperTest, TheKeyIsAddedToAFreshAgentBeforeGcloudRuns) {
  testing::TempDir dir;
  const auto key = dir / "id_test";
  // The comment given with -C is what `ssh-add -l` prints beside the key, so the report can be
  // searched for it later.
  ASSERT_EQ(run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "wrapper-test-key", "-f",
                 key.string()}),
            0);
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  const auto report = dir / "report";
  // The first command starts the report afresh with the agent's keys, and the second appends the
  // arguments, one per line. Sending stderr along puts ssh-add's complaint into the report when no
  // agent can be reached.
  write_file(bin / "gcloud", "#!/bin/sh\nssh-add -l > '" + report.string() +
                                 "' 2>&1\nprintf '%s\\n' \"$@\" >> '" + report.string() + "'\n");
  std::filesystem::permissions(bin / "gcloud", std::filesystem::perms::owner_all);

  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // The folder goes in front so that this gcloud is found before an installed one. The old PATH
  // stays behind it because ssh-agent, sh and ssh-add are still needed.
  testing::ScopedEnv path("PATH", bin.string() + ":" + old_path);
  // With the variable removed, an agent already running around the test cannot be the one that
  // gets listed; the key has to sit in the agent that the command starts.
  testing::ScopedEnv no_agent("SSH_AUTH_SOCK", std::nullopt);

  SshProfile profile;
  profile.auth_type = "gcloud";
  profile.gcloud_instance = "vm1";
  profile.gcloud_zone = "z1";
  profile.identity_file = key.string();
  auto argv = cloud_command(HomeFolder::from_environment(), profile, std::string("uptime"));
  // A missing command gives -1 here and is reported by the assertion below, before argv is
  // dereferenced.
  const int code = argv ? run(*argv) : -1;

  ASSERT_TRUE(argv) << argv.error().message;
  EXPECT_EQ(argv->front(), "ssh-agent");
  EXPECT_EQ(code, 0);
  const std::string seen = read_file(report);
  EXPECT_NE(seen.find("wrapper-test-key (ED25519)"), std::string::npos) << seen;
  // One argument per line makes the boundaries visible: a pair that was joined, split or reordered
  // would change this text.
  EXPECT_NE(seen.find("compute\nssh\nvm1\n--tunnel-through-iap\n--zone=z1\n--ssh-flag=-A\n--command\nuptime\n"),
            std::string::npos)
      << seen;
}

}  // namespace
}  // namespace torvane

#include "support/driver.h"
#include "util/json.h"

namespace torvane {
namespace {

// A stand-in aws on PATH records every argument vector it is started with. An instance id that
// the aws tool would read as a file or fetch as a URL is refused before it starts, from a
// terminal and from a one-shot run alike; a real id reaches it.
TEST(AwsStandIn, AnInstanceIdTheToolWouldExpandNeverReachesIt) {
  testing::TempDir data;
  testing::TempDir bin;
  const auto record = bin / "argv";
  // Each start appends one line with a bar after every argument, so the number of lines is the
  // number of starts. The interpreter is named by its full path and the usual shells have printf
  // and echo built in, so the script also runs when PATH holds nothing but this folder.
  write_file(bin / "aws", "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + record.string() + "'\necho >> '" +
                              record.string() + "'\n");
  std::filesystem::permissions(bin / "aws", std::filesystem::perms::owner_all);
  auto profile = [](const std::string& id) {
    return json::Value{{"name", "n"},         {"host", ""},         {"user", ""},
                       {"port", 22},          {"identity_file", ""}, {"auth_type", "aws"},
                       {"aws_instance_id", id}, {"aws_region", "eu-west-1"}};
  };
  auto exec_ssh = [&](const std::string& id) {
    return json::Value{{"cmd", "exec_ssh"}, {"args", {{"cmd", "uptime"}, {"profile", profile(id)}}}}.dump();
  };
  auto terminal = [&](const std::string& pty, const std::string& id) {
    return json::Value{{"cmd", "pty_spawn_ssh"},
                       {"args",
                        {{"id", pty}, {"profile", profile(id)}, {"cols", 80}, {"rows", 24}, {"onOutput", "__CHANNEL__:1"}}}}
        .dump();
  };
  const std::vector<std::string> hostile = {"file:///etc/hostname", "http://127.0.0.1:9/x", "fileb:///etc/hostname",
                                            "https://127.0.0.1:9/x"};
  std::vector<std::string> lines;
  for (const std::string& id : hostile) {
    lines.push_back(exec_ssh(id));
    lines.push_back(terminal("pty-h", id));
  }
  lines.push_back(terminal("pty-ok", "i-0abc"));
  // Waiting for the terminal's process to end before sending the one-shot request keeps the two
  // recorded lines in a fixed order.
  lines.push_back(R"({"wait":"pty-exit","timeout_ms":30000})");
  lines.push_back(exec_ssh("i-0abc"));
  // PATH is this one folder, so an installed aws cannot be started by mistake.
  auto run = testing::run_driver(lines, {{"APPDATA", data.path().string()},
                                         {"TORVANE_NO_KEYRING", "1"},
                                         {"PATH", bin.path().string()}});
  std::vector<json::Value> replies;
  for (const auto& line : run.lines) {
    json::Value value = *json::read_value(line);
    if (value.contains("ok") || value.contains("error")) replies.push_back(value);
  }
  // Four refused ids with two requests each, plus the two accepted requests, make 10 replies. The
  // wait line adds none.
  ASSERT_EQ(replies.size(), 2 * hostile.size() + 2) << run.lines.size();
  const std::string refusal = "invalid AWS instance id: must not start with file://, fileb://, http:// or https://";
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(hostile[i]);
    // Replies come in pairs per id: id 1 has replies 2 and 3. The one-shot run returns the refusal
    // as "ok" text with a prefix, while the terminal returns it as an error.
    EXPECT_EQ(replies[2 * i], (json::Value{{"ok", "[SSH Error] " + refusal}}));
    EXPECT_EQ(replies[2 * i + 1], (json::Value{{"error", refusal}}));
  }
  EXPECT_EQ(replies[2 * hostile.size()], (json::Value{{"ok", nullptr}}));
  const std::string seen = read_file(record);
  // Comparing the whole record proves both halves: the real id arrived twice, and no refused id
  // left a line.
  EXPECT_EQ(seen,
            "ssm|start-session|--target|i-0abc|--region|eu-west-1|\n"
            "ssm|start-session|--target|i-0abc|--region|eu-west-1|--document-name|AWS-StartInteractiveCommand|"
            "--parameters|{\"command\":[\"uptime\"]}|\n");
}

}  // namespace
}  // namespace torvane
