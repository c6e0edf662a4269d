// The remote terminal's command line given to the real ssh program: every file reaches it as
// itself, whatever the home folder's name holds of what ssh expands.
#include "cmd/ssh/ssh_terminal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "cmd/ssh/sshd_fixture.h"

namespace torvane {
namespace {

using testing::read_file;
using testing::run_program;
using testing::ScopedEnv;

// Runs the program with its variables set; its exit code, and its standard output in `output`.
int run_terminal_program(const TerminalProgram& program, const std::vector<std::string>& extra_args,
                         const std::filesystem::path& output) {
  std::list<ScopedEnv> env;
  for (const auto& [name, value] : program.env) env.emplace_back(name.c_str(), value);
  std::vector<std::string> argv = program.argv;
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  return run_program(argv, output.string());
}

// ssh -G prints the configuration it would connect with, files expanded as it would read them.
TEST(RemoteTerminalCommandLine, TheKnownHostsFileReachesSshAsItIs) {
  testing::TempDir dir;
  const std::string here = std::filesystem::current_path().string();
  ScopedEnv x("X", std::nullopt);
  struct Case {
    std::string home;
    std::string file;  // what ssh must read
  };
  const std::vector<Case> cases = {
      {"/home/ana", "/home/ana/.ssh/known_hosts"},
      {"/home/ana b", "/home/ana b/.ssh/known_hosts"},
      {"/h/${X}", "/h/${X}/.ssh/known_hosts"},          // unset: ssh would refuse the option
      {"/h/${HOME}", "/h/${HOME}/.ssh/known_hosts"},    // set: ssh would read another file
      {"/h/%d/%u/100%", "/h/%d/%u/100%/.ssh/known_hosts"},
      {"/h/$X", "/h/$X/.ssh/known_hosts"},
      {"/h/q\"b\\c'd#e", "/h/q\"b\\c'd#e/.ssh/known_hosts"},
      {"/h/h\u00F4te", "/h/h\u00F4te/.ssh/known_hosts"},
      {"rel ${X}", here + "/rel ${X}/.ssh/known_hosts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    ScopedEnv home("USERPROFILE", c.home);
    SshProfile profile;
    profile.host = "example.org";
    profile.auth_type = "key";
    profile.port = 22;
    profile.ssh_flags = "-F /dev/null";
    auto program = remote_terminal_command(profile);
    ASSERT_TRUE(program) << program.error().message;
    program->argv.insert(program->argv.begin() + 1, "-G");
    ASSERT_EQ(run_terminal_program(*program, {}, dir / "config"), 0);
    std::string resolved;
    const std::string config = read_file(dir / "config");
    for (std::string_view text = config; !text.empty();) {
      const std::string_view line = text.substr(0, text.find('\n'));
      text.remove_prefix(std::min(text.size(), line.size() + 1));
      if (line.starts_with("userknownhostsfile ")) resolved = line.substr(19);
    }
    EXPECT_EQ(resolved, c.file);
  }
}

// A key, a certificate and the known_hosts file, all below a home whose name ssh would expand,
// take the terminal's ssh to the server, which learns the host into the own client's file.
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
      ScopedEnv profile_home("USERPROFILE", home.string());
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
      // Nothing of the account running the tests: no configuration file, no agent, no prompt.
      p.ssh_flags = "-F /dev/null -oIdentitiesOnly=yes -oBatchMode=yes";
      auto program = remote_terminal_command(p);
      ASSERT_TRUE(program) << program.error().message;
      prepare_remote_terminal(p);
      EXPECT_EQ(run_terminal_program(*program, {"echo", "signed in"}, dir / "out"), 0);
      EXPECT_EQ(read_file(dir / "out"), "signed in\n");
      EXPECT_EQ(run_program({"ssh-keygen", "-F", "[127.0.0.1]:" + std::to_string(port), "-f",
                             (home / ".ssh" / "known_hosts").string()},
                            "/dev/null"),
                0);
    }
  }
}

}  // namespace
}  // namespace torvane
