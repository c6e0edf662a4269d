/*
 * Checks the command line that remote_terminal_command builds from an SshProfile. Each profile in
 * the table yields an argv that is joined with single spaces and compared as a whole, so the order
 * of the options counts as well as their presence. The refusals are then compared by message.
 */
#include "cmd/ssh/ssh_terminal.h"

#include <gtest/gtest.h>

namespace torvane {
namespace {

TEST(RemoteTerminals, ArgumentTable) {
  const HomeFolder home(HomeFolder::Found{.home = "/home/ana"});
  auto profile = [](std::string auth, std::uint16_t port, std::string identity, std::string cert, std::string flags,
                    std::string user) {
    SshProfile p;
    p.name = "n";
    p.host = "example.org";
    p.auth_type = std::move(auth);
    p.port = port;
    p.identity_file = std::move(identity);
    p.cert_file = std::move(cert);
    p.ssh_flags = std::move(flags);
    p.user = std::move(user);
    return p;
  };
  // Nothing about known_hosts files: ssh reads the user's and the system's own.
  const std::string fixed = "-o StrictHostKeyChecking=accept-new -o ConnectTimeout=10";
  // The first two rows show that port 22 adds no -p while 2222 does. A leading "~/" is replaced by
  // the home folder, but the bare "k" stays as given. Flags are split at blanks: the double space
  // in "-A  -J jump" vanishes, and " " adds nothing.
  const std::vector<std::pair<SshProfile, std::string>> cases{
      {profile("password", 22, "", "", "", ""), "ssh " + fixed + " -- example.org"},
      {profile("key", 2222, "~/.ssh/id_ed25519", "/c.pub", "", "ana"),
       "ssh -p 2222 -i /home/ana/.ssh/id_ed25519 " + fixed + " -l ana -- example.org"},
      {profile("cert", 22, "", "~/c.pub", "-A  -J jump", ""),
       "ssh -o CertificateFile=/home/ana/c.pub -A -J jump " + fixed + " -- example.org"},
      {profile("AWS", 22, "k", "", " ", "u"), "ssh -i k " + fixed + " -l u -- example.org"},
  };
  for (const auto& [p, expected] : cases) {
    auto program = remote_terminal_command(home, p);
    ASSERT_TRUE(program) << program.error().message;
    std::string joined;
    for (const auto& a : program->argv) joined += (joined.empty() ? "" : " ") + a;
    EXPECT_EQ(joined, expected);
    EXPECT_TRUE(program->env.empty());
  }

  // Case matters in auth_type: "AWS" is an ssh sign-in that needs a host, while "aws" runs the aws
  // program and needs an instance id.
  SshProfile no_host = profile("AWS", 22, "", "", "", "");
  no_host.host.clear();
  EXPECT_EQ(remote_terminal_command(home, no_host).error().message, "host is required");
  SshProfile cloud = profile("aws", 22, "", "", "", "");
  cloud.aws_instance_id = "i-1";
  EXPECT_EQ(remote_terminal_command(home, cloud).value().argv.front(), "aws");
  cloud.aws_instance_id.clear();
  EXPECT_EQ(remote_terminal_command(home, cloud).error().message, "AWS instance id is required");
}

}  // namespace
}  // namespace torvane
