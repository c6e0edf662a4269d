#include "cmd/ssh/ssh_terminal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

namespace torvane {
namespace {

TEST(RemoteTerminals, ArgumentTable) {
  ::setenv("HOME", "/home/ana", 1);
  ::unsetenv("USERPROFILE");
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
  const std::string fixed =
      "-o StrictHostKeyChecking=accept-new -o ConnectTimeout=10 "
      "-o UserKnownHostsFile=\"/home/ana/.ssh/known_hosts\" -o GlobalKnownHostsFile=/dev/null";
  const std::vector<std::pair<SshProfile, std::string>> cases{
      {profile("password", 22, "", "", "", ""), "ssh " + fixed + " -- example.org"},
      {profile("key", 2222, "~/.ssh/id_ed25519", "/c.pub", "", "ana"),
       "ssh -p 2222 -i /home/ana/.ssh/id_ed25519 " + fixed + " -l ana -- example.org"},
      {profile("cert", 22, "", "~/c.pub", "-A  -J jump", ""),
       "ssh -o CertificateFile=/home/ana/c.pub -A -J jump " + fixed + " -- example.org"},
      {profile("AWS", 22, "k", "", " ", "u"), "ssh -i k " + fixed + " -l u -- example.org"},
  };
  for (const auto& [p, expected] : cases) {
    auto argv = remote_terminal_argv(p);
    ASSERT_TRUE(argv) << argv.error().message;
    std::string joined;
    for (const auto& a : *argv) joined += (joined.empty() ? "" : " ") + a;
    EXPECT_EQ(joined, expected);
  }
  // ssh reads the option as one quoted word and expands "%" in it, and the terminal starts in
  // HOME: a home of any name, relative ones too, names the own client's file.
  const std::string here = std::filesystem::current_path().string();
  const std::vector<std::pair<std::string, std::string>> homes{
      {"/home/ana b", "UserKnownHostsFile=\"/home/ana b/.ssh/known_hosts\""},
      {"/h/100%\"q\\", "UserKnownHostsFile=\"/h/100%%\\\"q\\\\/.ssh/known_hosts\""},
      {"rel", "UserKnownHostsFile=\"" + here + "/rel/.ssh/known_hosts\""},
  };
  for (const auto& [home, option] : homes) {
    SCOPED_TRACE(home);
    ::setenv("USERPROFILE", home.c_str(), 1);
    auto argv = remote_terminal_argv(profile("key", 22, "", "", "", ""));
    ASSERT_TRUE(argv);
    EXPECT_NE(std::find(argv->begin(), argv->end(), option), argv->end());
  }
  ::unsetenv("USERPROFILE");

  SshProfile no_host = profile("AWS", 22, "", "", "", "");
  no_host.host.clear();
  EXPECT_EQ(remote_terminal_argv(no_host).error().message, "host is required");
  SshProfile cloud = profile("aws", 22, "", "", "", "");
  cloud.aws_instance_id = "i-1";
  EXPECT_EQ(remote_terminal_argv(cloud).value().front(), "aws");
  cloud.aws_instance_id.clear();
  EXPECT_EQ(remote_terminal_argv(cloud).error().message, "AWS instance id is required");
}

}  // namespace
}  // namespace torvane
