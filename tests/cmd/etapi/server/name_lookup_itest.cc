// The agent interface's start with a host name and a resolver that never answers: the driver,
// in a private mount and network namespace whose resolv.conf names a UDP socket that reads
// nothing, answers the start's look-up failure within the start's bound, not the resolver's
// (three tries of 30 s), and answers the next line at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/driver.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_driver;
using testing::TempDir;
using testing::write_file;

// In the child, before exec: its own namespaces, the silent resolver, then the driver.
[[noreturn]] void exec_behind_a_silent_resolver(const char* resolv_conf, const char* in, const char* out,
                                                char* const* envp) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(90);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(91);
  if (::mount(resolv_conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) ::_exit(92);
  const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq loopback{};
  std::strcpy(loopback.ifr_name, "lo");
  if (::ioctl(control, SIOCGIFFLAGS, &loopback) != 0) ::_exit(93);
  loopback.ifr_flags |= IFF_UP;
  if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) ::_exit(94);
  // Bound and never read: every query waits out the resolver's time-out. The driver inherits
  // it, so it lives as long as the driver does.
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(95);
  const int input = ::open(in, O_RDONLY);
  const int output = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (input < 0 || output < 0) ::_exit(96);
  ::dup2(input, 0);
  ::dup2(output, 1);
  char* const argv[] = {const_cast<char*>(TORVANE_CMD_PATH), nullptr};
  ::execve(TORVANE_CMD_PATH, argv, envp);
  ::_exit(97);
}

TEST(AgentStartLookup, ASilentResolverIsAnsweredWithinTheStartsBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "namespaces and a bind mount over /etc/resolv.conf need root (CI)";
  TempDir root;
  const std::vector<std::pair<std::string, std::string>> env = {{"APPDATA", root.path().string()},
                                                                {"TORVANE_NO_KEYRING", "1"},
                                                                {"HOME", (root / "home").string()}};
  const auto saved = run_driver(
      {R"({"cmd":"save_settings","args":{"settings":{"font_family":"Inter","font_size":15,"dark_mode":true,"shell":"bash","shell_arg":"-c","etapi_enabled":true,"etapi_token":"agent-token","etapi_host":"silent.torvane.test","etapi_port":37998}}})"},
      env);
  ASSERT_EQ(saved.lines, std::vector<std::string>{R"({"ok":null})"});

  write_file(root / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n");
  write_file(root / "in", "{\"cmd\":\"etapi_start\"}\n{\"cmd\":\"etapi_status\"}\n");
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  env_text.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  const std::string conf = (root / "resolv.conf").string(), in = (root / "in").string(), out = (root / "out").string();

  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) exec_behind_a_silent_resolver(conf.c_str(), in.c_str(), out.c_str(), envp.data());
  int status = 0;
  // Far short of the resolver's 90 s; the driver is ended there should it still wait.
  const auto limit = started + std::chrono::seconds(40);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    ::usleep(20'000);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(WIFEXITED(status)) << "the driver did not end within 40 s";
  const int code = WEXITSTATUS(status);
  if (code >= 90 && code <= 97) GTEST_SKIP() << "no private namespaces here (step " << code << ")";
  EXPECT_EQ(code, 0);
  const std::string lines = read_file(root / "out");
  EXPECT_TRUE(lines.starts_with(R"({"error":"Cannot bind silent.torvane.test:37998: failed to lookup address information: Temporary failure in name resolution"})" "\n"))
      << lines;
  EXPECT_TRUE(lines.ends_with("\n{\"ok\":false}\n")) << lines;  // the status: not running
  // The start's bound (5 s) and the exit's wait for the look-up it leaves behind (2 s).
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
}  // namespace torvane
