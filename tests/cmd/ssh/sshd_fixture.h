// A throw-away OpenSSH server on loopback for one test: its own host keys, a client key that it
// authorises for the sign-in user, a user CA whose certificates it trusts, a free port, and a
// scratch home folder (USERPROFILE) so that known_hosts is the test's own.
//
// A sign-in must not run the start-up files of whoever runs the tests (a slow ~/.bashrc made
// every command seconds late on a busy machine). Run as root, the server signs in the fixture
// account made by tests/scripts/ssh_test_account.sh, whose shell is /bin/sh and whose home is
// empty. Run as anyone else it can only sign in that user, so every session is forced through
// /bin/sh instead, with SHLVL set so that bash, as the login shell starting the forced command,
// skips the ~/.bashrc it would read for sshd (other shells may still read their own files).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ssh/ssh_client.h"
#include "cmd/ssh/ssh_profile.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

extern char** environ;

namespace torvane::testing {

// Runs a program to its end; its exit code (-1 when it could not start or died by a signal).
inline int run_program(const std::vector<std::string>& argv, const std::string& output_file = "") {
  std::vector<char*> raw;
  for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!output_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string current_user() {
  passwd* entry = getpwuid(geteuid());
  return entry ? entry->pw_name : "root";
}

inline constexpr const char* kSshTestAccount = "torvane-ssh-test";

// The fixture account when this process may make it (root), else none.
inline std::optional<std::string> ssh_test_account() {
  if (geteuid() != 0) return std::nullopt;
  if (run_program({TORVANE_SOURCE_DIR "/tests/scripts/ssh_test_account.sh", kSshTestAccount}) != 0) {
    return std::nullopt;
  }
  passwd* entry = getpwnam(kSshTestAccount);
  if (entry == nullptr || std::string(entry->pw_shell) != "/bin/sh") return std::nullopt;
  return std::string(kSshTestAccount);
}

inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

class SshdTest : public ::testing::Test {
 protected:
  // Declared first, so it goes last, after every connection a test made.
  NameLookups name_lookups;

  void SetUp() override {
    if (auto account = ssh_test_account()) {
      user = *account;
    } else {
      user = current_user();
      forced_shell = true;
    }
    // The account reads its authorized keys itself: it may pass through the scratch folder.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    keygen("ed25519", dir / "host_ed25519");
    keygen("ecdsa", dir / "host_ecdsa");
    keygen("ed25519", client_key());
    keygen("ed25519", dir / "user_ca");
    std::filesystem::copy_file(dir / "id_client.pub", dir / "authorized_keys");
    ::chmod((dir / "authorized_keys").c_str(), 0644);
    write_file(dir / "forced.sh",
               "#!/bin/sh\n"
               "if [ -n \"${SSH_ORIGINAL_COMMAND+set}\" ]; then exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"; fi\n"
               "exec /bin/sh -i\n");
    ::chmod((dir / "forced.sh").c_str(), 0755);
    // A second client key known only through a certificate of the user CA.
    keygen("ed25519", cert_key());
    ASSERT_EQ(run_program({"ssh-keygen", "-q", "-s", (dir / "user_ca").string(), "-I", "torvane-test",
                           "-n", user, "-V", "-5m:+1h", (dir / "id_cert.pub").string()}),
              0);
  }

  void TearDown() override { stop(); }

  static void keygen(const std::string& type, const std::filesystem::path& path,
                     const std::string& passphrase = "") {
    ASSERT_EQ(run_program({"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "", "-f", path.string()}), 0);
  }

  // Starts sshd with the given host keys (file names in the scratch folder).
  void start(std::vector<std::string> host_keys = {"host_ed25519"}) {
    // sshd run as root insists on its privilege-separation folder.
    if (geteuid() == 0) ::mkdir("/run/sshd", 0755);
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port = free_loopback_port();
      testing::write_file(dir / "sshd_config", sshd_config({"127.0.0.1"}, host_keys));
      std::vector<std::string> argv = {"/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").string()};
      std::vector<char*> raw;
      for (std::string& arg : argv) raw.push_back(arg.data());
      raw.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 2, (dir / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      pid_t pid = 0;
      const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      ASSERT_EQ(spawned, 0);
      // Generous: a loaded machine may take seconds to start a process.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      bool exited = false;
      while (std::chrono::steady_clock::now() < until) {
        if (port_accepts(port)) break;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
          exited = true;  // the port was taken meanwhile, most likely: try another
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!exited) pid_ = pid;
    }
    ASSERT_GT(pid_, 0) << testing::read_file(dir / "sshd.log");
  }

  // The server's configuration: the fixture's port on each of `listen`, the host keys given.
  std::string sshd_config(const std::vector<std::string>& listen,
                          const std::vector<std::string>& host_keys = {"host_ed25519"}) const {
    std::string config = "Port " + std::to_string(port) + "\n";
    for (const std::string& address : listen) config += "ListenAddress " + address + "\n";
    for (const std::string& key : host_keys) config += "HostKey " + (dir / key).string() + "\n";
    config +=
        "PidFile none\nStrictModes no\nPermitRootLogin yes\nUsePAM no\n"
        "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
        "AuthorizedKeysFile " + (dir / "authorized_keys").string() + "\n"
        "TrustedUserCAKeys " + (dir / "user_ca.pub").string() + "\n"
        "PrintMotd no\nPrintLastLog no\nLogLevel " + log_level + "\n";
    if (forced_shell) config += "SetEnv SHLVL=1\nForceCommand " + (dir / "forced.sh").string() + "\n";
    return config;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::filesystem::path home() const { return dir.path() / "home"; }
  std::filesystem::path known_hosts() const { return home() / ".ssh" / "known_hosts"; }
  std::filesystem::path client_key() const { return dir / "id_client"; }
  std::filesystem::path cert_key() const { return dir / "id_cert"; }

  SshProfile profile(const std::string& auth_type = "key") const {
    SshProfile p;
    p.name = "test";
    p.host = "127.0.0.1";
    p.user = user;
    p.port = port;
    p.auth_type = auth_type;
    if (auth_type == "key") p.identity_file = client_key().string();
    if (auth_type == "cert") {
      p.identity_file = cert_key().string();
      p.cert_file = (dir / "id_cert-cert.pub").string();
    }
    return p;
  }

  TempDir dir;
  // The home the in-process client is handed; the drivers a test starts take it from USERPROFILE.
  const HomeFolder home_folder{HomeFolder::Found{.user_profile = home()}};
  std::uint16_t port = 0;
  std::string user;           // who the server signs in
  bool forced_shell = false;  // no fixture account: sessions are forced through /bin/sh
  std::string log_level = "ERROR";  // of sshd.log, for the servers started after it is set

 private:
  pid_t pid_ = -1;
  ScopedEnv profile_{"USERPROFILE", home().string()};  // after dir, which it names
};

}  // namespace torvane::testing
