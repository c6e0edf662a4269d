// The one-shot client through the headless driver, where the machine's own files and network
// come into play: the system-wide known_hosts under a private mount, a host with two addresses
// in a network of the test's own, and a learned host that cannot be recorded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/ssh/ssh_profile.h"
#include "cmd/ssh/ssh_run.h"
#include "cmd/ssh/sshd_fixture.h"
#include "support/bind_mount.h"
#include "support/driver.h"
#include "util/json.h"
#include "util/json_write.h"

namespace torvane {
namespace {

using testing::read_file;
using testing::write_file;

class SshThroughTheDriver : public testing::SshdTest {
 protected:
  std::string exec_ssh(const SshProfile& host, const std::string& command) {
    const json::Value profile = json::read_value(json::write_compact(ssh_profile_to_json(host))).value();
    return json::Value{{"cmd", "exec_ssh"}, {"args", {{"cmd", command}, {"profile", profile}}}}.dump();
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"APPDATA", data.path().string()}, {"TORVANE_NO_KEYRING", "1"}, {"USERPROFILE", home().string()}};
  }
  // The driver's one reply, as its JSON text.
  static std::string reply(const testing::DriverRun& run) { return run.lines.empty() ? "no reply" : run.lines.front(); }
  static std::string ok(const std::string& text) { return json::Value{{"ok", text}}.dump(); }

  std::string key_text(const std::string& name) {
    const std::string text = read_file(dir / (name + ".pub"));
    return text.substr(0, text.find(' ', text.find(' ') + 1));
  }

  testing::TempDir data;
};

// The key learned cannot be written: the run goes on, and says so on standard error and in its
// output, where OpenSSH says it.
TEST_F(SshThroughTheDriver, AHostThatCannotBeRecordedIsSaid) {
  start();
  std::filesystem::create_directories(home());
  write_file(home() / ".ssh", "");  // a file where the folder belongs
  const std::string warning = "Failed to add the host to the list of known hosts (" + known_hosts().string() +
                              "): File exists (os error 17)";
  auto run = testing::run_driver({exec_ssh(profile(), "echo ok")}, env());
  EXPECT_EQ(reply(run), ok("ok\n" + warning + "\n\n(exit: 0)"));
  EXPECT_NE(run.errors.find("torvane: " + warning + "\n"), std::string::npos) << run.errors;
  EXPECT_EQ(read_file(home() / ".ssh"), "");
}

// /etc/ssh bound to a scratch folder that only the driver sees: the administrator's list of
// host keys counts as the user's does, and is never written.
TEST_F(SshThroughTheDriver, TheSystemsListOfHostKeysStands) {
  if (const std::string refused = testing::bind_mount_refused(); !refused.empty()) GTEST_SKIP() << refused;
  keygen("ed25519", dir / "impostor");
  start();
  const std::filesystem::path etc_ssh = dir / "etc_ssh";
  std::filesystem::create_directories(etc_ssh);
  const std::string name = "[127.0.0.1]:" + std::to_string(port);
  struct Case {
    const char* what;
    std::string listed;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"another key", name + " " + key_text("impostor") + "\n", ok("[SSH Error] Connection failed: Unknown server key")},
      {"another key, in tabs and capitals", "\t[127.0.0.1]:" + std::to_string(port) + "\t" + key_text("impostor") + "\n",
       ok("[SSH Error] Connection failed: Unknown server key")},
      {"the server's key", name + " " + key_text("host_ed25519") + "\n", ok("ok\n\n(exit: 0)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(etc_ssh / "ssh_known_hosts", c.listed);
    auto run = testing::run_driver({exec_ssh(profile(), "echo ok")}, env(), {},
                                   testing::bind_mount_wrapper(etc_ssh, "/etc/ssh"));
    EXPECT_EQ(reply(run), c.reply);
    EXPECT_FALSE(std::filesystem::exists(known_hosts()));  // nothing learned over the system's line
    EXPECT_EQ(read_file(etc_ssh / "ssh_known_hosts"), c.listed);
  }
}

// Empty when a network namespace with nftables can be made here; otherwise why not.
std::string network_namespace_refused() {
  if (std::system("unshare --net -- sh -c 'nft add table inet torvane_probe' >/dev/null 2>&1") == 0) return {};
  return "no network namespace with nftables here (needs root, iproute2 and nftables)";
}

// A name with two addresses in a network of the test's own: the first drops every packet, as a
// broken IPv6 route does, the second has the server. The run reaches it well within its
// connection limit, and the host key is checked and learned under the name.
TEST_F(SshThroughTheDriver, AHostIsReachedOnItsSecondAddressWhenTheFirstIsSilent) {
  if (const std::string refused = network_namespace_refused(); !refused.empty()) GTEST_SKIP() << refused;
  port = testing::free_loopback_port();
  write_file(dir / "netns_sshd_config", sshd_config({"0.0.0.0", "::"}));
  write_file(dir / "hosts", "127.0.0.1 localhost\nfd00::5 dual.test\n192.0.2.6 dual.test\n");
  // Set up the network, start the server, run the driver, end the server.
  const std::string script =
      "set -e\n"
      "ip link set lo up\n"
      "ip -6 addr add fd00::5/128 dev lo\n"
      "ip addr add 192.0.2.6/32 dev lo\n"
      "nft add table inet torvane_test\n"
      "nft add chain inet torvane_test out '{ type filter hook output priority 0; }'\n"
      "nft add rule inet torvane_test out ip6 daddr fd00::5 drop\n"
      "mount --bind \"$1\" /etc/hosts\n"
      "getent ahosts dual.test | head -n 1 | cut -d ' ' -f 1 > \"$4\"\n"
      "/usr/sbin/sshd -D -e -f \"$2\" 2>>\"$3\" </dev/null &\n"
      "server=$!\n"
      "for i in $(seq 600); do (exec 3<>/dev/tcp/192.0.2.6/" + std::to_string(port) + ") 2>/dev/null && break; sleep 0.1; done\n"
      "set +e\n"
      "shift 4\n"
      "\"$@\"\n"
      "code=$?\n"
      "kill $server; wait $server\n"
      "exit $code\n";
  SshProfile host = profile();
  host.host = "dual.test";
  const auto started = std::chrono::steady_clock::now();
  auto run = testing::run_driver(
      {exec_ssh(host, "echo reached")}, env(), {},
      {"unshare", "--net", "--mount", "--propagation", "private", "--", "bash", "-c", script, "bash",
       (dir / "hosts").string(), (dir / "netns_sshd_config").string(), (dir / "sshd.log").string(),
       (dir / "first_address").string()});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(read_file(dir / "first_address"), "fd00::5\n") << "the silent address must come first";
  EXPECT_EQ(reply(run), ok("reached\n\n(exit: 0)")) << read_file(dir / "sshd.log");
  EXPECT_LT(took, kSshConnectLimit);
  EXPECT_EQ(read_file(known_hosts()), "[dual.test]:" + std::to_string(port) + " " + key_text("host_ed25519") + "\n");
}

}  // namespace
}  // namespace torvane
