// The remote terminal's command line given to the real ssh program: every file reaches it as
// itself, whatever the home folder's name holds of what ssh expands, and the known-hosts files
// are the ones ssh reads by itself.
#include "cmd/ssh/ssh_terminal.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "cmd/ssh/sshd_fixture.h"
#include "support/bind_mount.h"

namespace torvane {
namespace {

using testing::read_file;
using testing::run_program;
using testing::ScopedEnv;
using testing::write_file;

// Runs the program (after `wrapper`'s words) with its variables set; its exit code, and its
// standard output in `output`.
int run_terminal_program(const TerminalProgram& program, const std::vector<std::string>& extra_args,
                         const std::filesystem::path& output, const std::vector<std::string>& wrapper = {}) {
  std::list<ScopedEnv> env;
  for (const auto& [name, value] : program.env) env.emplace_back(name.c_str(), value);
  std::vector<std::string> argv = wrapper;
  argv.insert(argv.end(), program.argv.begin(), program.argv.end());
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  return run_program(argv, output.string());
}

// What `ssh -G` says it would use for `key`, with the terminal's arguments.
std::string resolved_option(const TerminalProgram& terminal, const std::string& key, const std::filesystem::path& out) {
  TerminalProgram program = terminal;
  program.argv.insert(program.argv.begin() + 1, "-G");
  if (run_terminal_program(program, {}, out) != 0) return "ssh -G failed";
  const std::string config = read_file(out);
  for (std::string_view text = config; !text.empty();) {
    const std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    if (line.starts_with(key + " ")) return std::string(line.substr(key.size() + 1));
  }
  return "";
}

// Whatever the home folder's name, the terminal names no known-hosts file: ssh takes its own
// defaults, or what the user's configuration says.
TEST(RemoteTerminalCommandLine, TheKnownHostsFilesAreSshsOwn) {
  testing::TempDir dir;
  passwd* account = getpwuid(geteuid());
  ASSERT_NE(account, nullptr);
  const std::string home = account->pw_dir;
  write_file(dir / "config", "Host *\n  UserKnownHostsFile /u/known\n  GlobalKnownHostsFile /g/known\n");
  struct Case {
    std::string profile_home;
    std::string flags;
    std::string user_files;
    std::string global_files;
  };
  const std::vector<Case> cases = {
      {"/home/ana", "-F /dev/null", home + "/.ssh/known_hosts " + home + "/.ssh/known_hosts2",
       "/etc/ssh/ssh_known_hosts /etc/ssh/ssh_known_hosts2"},
      {"/h/%d ${X}", "-F /dev/null", home + "/.ssh/known_hosts " + home + "/.ssh/known_hosts2",
       "/etc/ssh/ssh_known_hosts /etc/ssh/ssh_known_hosts2"},
      {"/home/ana", "-F " + (dir / "config").string(), "/u/known", "/g/known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile_home + " " + c.flags);
    const HomeFolder profile_home(HomeFolder::Found{.user_profile = c.profile_home});
    SshProfile profile;
    profile.host = "example.org";
    profile.auth_type = "key";
    profile.port = 22;
    profile.ssh_flags = c.flags;
    auto program = remote_terminal_command(profile_home, profile);
    ASSERT_TRUE(program) << program.error().message;
    EXPECT_EQ(resolved_option(*program, "userknownhostsfile", dir / "out"), c.user_files);
    EXPECT_EQ(resolved_option(*program, "globalknownhostsfile", dir / "out"), c.global_files);
  }
}

// A key and a certificate below a home whose name ssh would expand take the terminal's ssh to
// the server.
class RemoteTerminalSignIn : public testing::SshdTest {};

TEST_F(RemoteTerminalSignIn, KeysAndCertificatesInAwkwardHomesSignIn) {
  start();
  ScopedEnv x("X", std::nullopt);
  const std::vector<std::string> homes = {"a b", "${X}", "%d", "q\"'\\#"};
  for (const std::string& name : homes) {
    for (const std::string& auth : {std::string("key"), std::string("cert")}) {
      SCOPED_TRACE(name + " " + auth);
      const std::filesystem::path home = dir / "homes" / name;
      std::filesystem::create_directories(home / "keys");
      const HomeFolder profile_home(HomeFolder::Found{.user_profile = home});
      SshProfile p = profile(auth);
      // The certificate is not beside the key, where ssh would find it by itself.
      std::filesystem::copy_file(p.identity_file, home / "keys" / "id",
                                 std::filesystem::copy_options::overwrite_existing);
      p.identity_file = "~/keys/id";
      if (auth == "cert") {
        std::filesystem::copy_file(p.cert_file, home / "keys" / "the cert.pub",
                                   std::filesystem::copy_options::overwrite_existing);
        p.cert_file = "~/keys/the cert.pub";
      }
      // Nothing of the account running the tests: no configuration file, no agent, no prompt,
      // and host keys in the test's own file.
      p.ssh_flags = "-F /dev/null -oIdentitiesOnly=yes -oBatchMode=yes -oUserKnownHostsFile=" +
                    (dir / "terminal_known_hosts").string();
      auto program = remote_terminal_command(profile_home, p);
      ASSERT_TRUE(program) << program.error().message;
      EXPECT_EQ(run_terminal_program(*program, {"echo", "signed in"}, dir / "out"), 0);
      EXPECT_EQ(read_file(dir / "out"), "signed in\n");
    }
  }
}

// The terminal's ssh, with the account's home and /etc/ssh bound to scratch folders that only it
// sees: the known-hosts files that the user's ~/.ssh/config names, and the system's list, stand
// as they stand for ssh run by hand. A host they list with another key is refused.
TEST_F(RemoteTerminalSignIn, TheUsersAndTheSystemsKnownHostsFilesStand) {
  if (const std::string refused = testing::bind_mount_refused(); !refused.empty()) GTEST_SKIP() << refused;
  passwd* account = getpwuid(geteuid());
  ASSERT_NE(account, nullptr);
  const std::filesystem::path account_home = account->pw_dir;
  if (account_home == "/" || !std::filesystem::is_directory(account_home)) GTEST_SKIP() << "no home to bind over";
  keygen("ed25519", dir / "impostor");
  start();
  auto key_text = [&](const std::string& name) {
    const std::string text = read_file(dir / (name + ".pub"));
    return text.substr(0, text.find(' ', text.find(' ') + 1));
  };
  const std::string name = "[127.0.0.1]:" + std::to_string(port);
  struct Case {
    const char* what;
    std::string config;       // ~/.ssh/config
    std::string listed_file;  // where the host's line goes: "~/..." in the home, "/etc/ssh/..." the system's
    std::string listed_key;   // empty: no line
    int exit_code;
    bool learned;  // a line for the host appears in ~/.ssh/known_hosts
  };
  const std::string global = "Host *\n  GlobalKnownHostsFile ~/.ssh/managed_known_hosts\n";
  const std::string user = "Host *\n  UserKnownHostsFile ~/.ssh/other_known_hosts\n";
  const std::vector<Case> cases = {
      {"GlobalKnownHostsFile with another key", global, "~/.ssh/managed_known_hosts", "impostor", 255, false},
      {"GlobalKnownHostsFile with the key", global, "~/.ssh/managed_known_hosts", "host_ed25519", 0, false},
      {"UserKnownHostsFile with another key", user, "~/.ssh/other_known_hosts", "impostor", 255, false},
      {"the system's list with another key", "", "/etc/ssh/ssh_known_hosts", "impostor", 255, false},
      {"the system's list with the key", "", "/etc/ssh/ssh_known_hosts", "host_ed25519", 0, false},
      {"nothing lists the host", "", "", "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path home = dir / "account_home", etc_ssh = dir / "etc_ssh";
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(etc_ssh);
    std::filesystem::create_directories(home / ".ssh");
    std::filesystem::create_directories(etc_ssh);
    if (!c.config.empty()) write_file(home / ".ssh" / "config", c.config);
    if (!c.listed_key.empty()) {
      const std::filesystem::path file = c.listed_file.starts_with("~/") ? home / c.listed_file.substr(2)
                                                                         : etc_ssh / "ssh_known_hosts";
      write_file(file, name + " " + key_text(c.listed_key) + "\n");
    }
    SshProfile p = profile("key");
    p.ssh_flags = "-oIdentitiesOnly=yes -oBatchMode=yes";
    auto program = remote_terminal_command(home_folder, p);
    ASSERT_TRUE(program) << program.error().message;
    const auto wrapper = testing::bind_mounts_wrapper({{home, account_home}, {etc_ssh, "/etc/ssh"}});
    EXPECT_EQ(run_terminal_program(*program, {"echo", "signed in"}, dir / "out", wrapper), c.exit_code);
    EXPECT_EQ(read_file(dir / "out"), c.exit_code == 0 ? "signed in\n" : "");
    const auto learned_file = home / ".ssh" / "known_hosts";
    EXPECT_EQ(std::filesystem::exists(learned_file) &&
                  run_program({"ssh-keygen", "-F", name, "-f", learned_file.string()}, "/dev/null") == 0,
              c.learned);
  }
}

}  // namespace
}  // namespace torvane
