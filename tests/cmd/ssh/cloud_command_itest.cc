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

extern char** environ;

namespace torvane {
namespace {

using testing::read_file;
using testing::write_file;

int run(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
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
  ASSERT_EQ(run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "wrapper-test-key", "-f",
                 key.string()}),
            0);
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  const auto report = dir / "report";
  write_file(bin / "gcloud", "#!/bin/sh\nssh-add -l > '" + report.string() +
                                 "' 2>&1\nprintf '%s\\n' \"$@\" >> '" + report.string() + "'\n");
  std::filesystem::permissions(bin / "gcloud", std::filesystem::perms::owner_all);

  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  testing::ScopedEnv path("PATH", bin.string() + ":" + old_path);
  testing::ScopedEnv no_agent("SSH_AUTH_SOCK", std::nullopt);

  SshProfile profile;
  profile.auth_type = "gcloud";
  profile.gcloud_instance = "vm1";
  profile.gcloud_zone = "z1";
  profile.identity_file = key.string();
  auto argv = cloud_command(profile, std::string("uptime"));
  const int code = argv ? run(*argv) : -1;

  ASSERT_TRUE(argv) << argv.error().message;
  EXPECT_EQ(argv->front(), "ssh-agent");
  EXPECT_EQ(code, 0);
  const std::string seen = read_file(report);
  EXPECT_NE(seen.find("wrapper-test-key (ED25519)"), std::string::npos) << seen;
  EXPECT_NE(seen.find("compute\nssh\nvm1\n--tunnel-through-iap\n--zone=z1\n--ssh-flag=-A\n--command\nuptime\n"),
            std::string::npos)
      << seen;
}

}  // namespace
}  // namespace torvane
