// run_ssh_command against a real OpenSSH server on loopback.
#include "cmd/ssh/ssh_run.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <atomic>
#include <mutex>
#include <fstream>
#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/ssh/sshd_fixture.h"
#include "support/processes.h"

namespace torvane {
namespace {

using testing::read_file;
using testing::run_program;
using testing::write_file;
using Piece = std::pair<OutputStream, std::string>;

class SshRunTest : public testing::SshdTest {
 protected:
  Result<RunOutcome> run(const SshProfile& profile, const std::string& command,
                         std::uint64_t cap = kRunOutputCap, bool collect = true) {
    // A generous time-out: a loaded machine may be slow, and a run that hangs still ends.
    return run_ssh_command(name_lookups, home_folder, profile, command, std::chrono::seconds(120), std::nullopt,
                           [this](OutputStream stream, std::string_view bytes) {
                             std::lock_guard lock(pieces_mutex);
                             if (!pieces.empty() && pieces.back().first == stream) {
                               pieces.back().second.append(bytes);
                             } else {
                               pieces.emplace_back(stream, std::string(bytes));
                             }
                           },
                           cap, collect);
  }

  std::string public_key_line(const std::string& name) {
    std::string text = read_file(dir / (name + ".pub"));
    text = text.substr(0, text.find(' ', text.find(' ') + 1));  // type and Base64, no comment
    return text;
  }

  std::mutex pieces_mutex;
  std::vector<Piece> pieces;
};

TEST_F(SshRunTest, BothStreamsInOrderTheExitCodeAndTheLearnedHost) {
  start();
  auto outcome = run(profile(), "echo out; sleep 0.2; echo err >&2; sleep 0.2; echo more; exit 7");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->stdout_bytes, "out\nmore\n");
  EXPECT_EQ(outcome->stderr_bytes, "err\n");
  EXPECT_EQ(outcome->code, 7);
  EXPECT_FALSE(outcome->timed_out || outcome->cancelled || outcome->truncated);
  EXPECT_EQ(pieces, (std::vector<Piece>{{OutputStream::Stdout, "out\n"},
                                        {OutputStream::Stderr, "err\n"},
                                        {OutputStream::Stdout, "more\n"}}));

  // The line OpenSSH writes; OpenSSH finds it.
  const std::string learned = read_file(known_hosts());
  EXPECT_EQ(learned, "[127.0.0.1]:" + std::to_string(port) + " " + public_key_line("host_ed25519") + "\n");
  EXPECT_EQ(run_program({"ssh-keygen", "-F", "[127.0.0.1]:" + std::to_string(port), "-f",
                         known_hosts().string()},
                        "/dev/null"),
            0);

  // Known now: accepted again without touching the file.
  ASSERT_TRUE(run(profile(), "true"));
  EXPECT_EQ(read_file(known_hosts()), learned);
}

// The file lists the host with one key beforehand; it is never rewritten. A key of the type
// the file knows is asked for first, and a host listed only with a type the server cannot
// present is refused rather than learned a second time.
TEST_F(SshRunTest, ListedHostsAreCheckedAndTheFileKept) {
  keygen("ed25519", dir / "impostor");
  struct Case {
    const char* what;
    std::vector<std::string> host_keys;
    std::string listed_key;
    std::string error;  // empty: the command runs
  };
  const std::vector<Case> cases = {
      {"changed key", {"host_ed25519"}, "impostor", "Connection failed: Unknown server key"},
      {"known type asked for first", {"host_ed25519", "host_ecdsa"}, "host_ecdsa", ""},
      {"only another type", {"host_ed25519"}, "host_ecdsa", "Connection failed: Unknown server key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.host_keys);
    std::filesystem::create_directories(known_hosts().parent_path());
    const std::string listed =
        "[127.0.0.1]:" + std::to_string(port) + " " + public_key_line(c.listed_key) + "\n";
    write_file(known_hosts(), listed);
    auto outcome = run(profile(), "echo ok");
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(outcome->stdout_bytes, "ok\n");
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message, c.error);
    }
    EXPECT_EQ(read_file(known_hosts()), listed);
    stop();
  }
}

// A key the user revoked for the host is refused, and a host listed through a pattern is
// checked against that line, as OpenSSH (which shares the file) does.
TEST_F(SshRunTest, RevokedKeysAndPatternListedHostsAreRefused) {
  keygen("ed25519", dir / "impostor");
  start();
  const std::string bracketed = "[127.0.0.1]:" + std::to_string(port);
  struct Case {
    const char* what;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"revoked", "@revoked * " + public_key_line("host_ed25519") + "\n"},
      {"revoked though listed", "@revoked " + bracketed + " " + public_key_line("host_ed25519") + "\n" + bracketed +
                                    " " + public_key_line("host_ed25519") + "\n"},
      {"pattern with another key", "[127.0.0.*]:* " + public_key_line("impostor") + "\n"},
  };
  std::filesystem::create_directories(known_hosts().parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(known_hosts(), c.file);
    auto outcome = run(profile(), "echo ok");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Connection failed: Unknown server key");
    EXPECT_EQ(read_file(known_hosts()), c.file);
  }
  write_file(known_hosts(), "[127.0.0.*]:* " + public_key_line("host_ed25519") + "\n");
  auto outcome = run(profile(), "echo ok");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->stdout_bytes, "ok\n");
}

std::size_t open_sockets() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:")) ++count;
  }
  return count;
}

// The server's per-connection processes: the children of the sshd that serves this test.
std::size_t server_sessions(const std::filesystem::path& config) {
  const std::vector<pid_t> servers = testing::processes_matching("-f " + config.string());
  if (servers.size() != 1) return 999;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string line = testing::proc_file_text(entry.path() / "stat");
    if (line.rfind(')') == std::string::npos) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == servers.front() && state != "Z") ++count;
  }
  return count;
}

// Every run ends its session whole: nothing of it stays open here or on the server.
TEST_F(SshRunTest, RunsLeaveNoSocketAndNoServerSession) {
  start();
  ASSERT_TRUE(run(profile(), "true"));  // learns the host first
  const std::size_t sockets = open_sockets();
  for (int i = 0; i < 100; ++i) {
    auto outcome = run(profile(), "echo " + std::to_string(i));
    ASSERT_TRUE(outcome) << i << ": " << outcome.error().message;
    ASSERT_EQ(outcome->stdout_bytes, std::to_string(i) + "\n");
  }
  EXPECT_EQ(open_sockets(), sockets);
  // The server ends a session's process soon after the client has gone.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_sessions(dir / "sshd_config") != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server_sessions(dir / "sshd_config"), 0u);
}

TEST_F(SshRunTest, OutputIsCappedAcrossBothStreams) {
  start();
  struct Case {
    std::string command;
    std::size_t out, err;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"head -c 4194304 /dev/zero", 4194304, 0, false},
      {"head -c 4194305 /dev/zero", 4194304, 0, true},
      {"head -c 3145728 /dev/zero; head -c 3145728 /dev/zero >&2", 3145728, 1048576, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    pieces.clear();
    auto outcome = run(profile(), c.command);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->stdout_bytes.size(), c.out);
    EXPECT_EQ(outcome->stderr_bytes.size(), c.err);
    EXPECT_EQ(outcome->truncated, c.truncated);
    EXPECT_EQ(outcome->code, 0);
    std::size_t handed = 0;
    for (const Piece& piece : pieces) handed += piece.second.size();
    EXPECT_EQ(handed, c.out + c.err);
  }
  // Streaming runs hand the output over without keeping it.
  pieces.clear();
  auto streamed = run(profile(), "echo streamed", kRunOutputCap, false);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->stdout_bytes, "");
  EXPECT_EQ(pieces, (std::vector<Piece>{{OutputStream::Stdout, "streamed\n"}}));
}

TEST_F(SshRunTest, AnExitBySignalLeavesTheCodeAbsent) {
  start();
  auto outcome = run(profile(), "echo before; kill -KILL $$");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->stdout_bytes, "before\n");
  EXPECT_FALSE(outcome->code.has_value());
}

TEST_F(SshRunTest, AuthenticationFailuresAndKeyFiles) {
  start();
  keygen("ed25519", dir / "id_locked", "a passphrase");
  keygen("ed25519", dir / "id_stranger");
  write_file(dir / "not_a_key", "hello\n");
  auto with = [&](std::string auth, std::string identity, std::string cert = "") {
    SshProfile p = profile();
    p.auth_type = std::move(auth);
    p.identity_file = std::move(identity);
    p.cert_file = std::move(cert);
    return p;
  };
  const std::string missing = (dir / "missing").string();
  const std::string locked = (dir / "id_locked").string();
  struct Case {
    SshProfile profile;
    std::string error;
  };
  const std::vector<Case> cases = {
      {with("Password", ""), "Unsupported auth_type 'Password'"},
      {with("", ""), "Unsupported auth_type ''"},
      {with("key", ""), "Failed to load key '': No such file or directory (os error 2)"},
      {with("key", missing), "Failed to load key '" + missing + "': No such file or directory (os error 2)"},
      {with("key", locked),
       "Failed to load key '" + locked + "': the key is protected by a passphrase, which cannot be asked for"},
      {with("key", (dir / "not_a_key").string()),
       "Failed to load key '" + (dir / "not_a_key").string() + "': not a private key in a supported format"},
      {with("key", (dir / "id_stranger").string()), "Authentication rejected by server"},
      // The key is read first: a missing key is reported and the certificate is not read.
      {with("cert", missing, missing), "Failed to load key '" + missing + "': No such file or directory (os error 2)"},
      {with("cert", cert_key().string(), missing),
       "Failed to load cert '" + missing + "': No such file or directory (os error 2)"},
      {with("cert", cert_key().string(), (dir / "id_cert.pub").string()),
       "Failed to load cert '" + (dir / "id_cert.pub").string() + "': not an OpenSSH certificate"},
      {with("password", ""), "Authentication rejected by server"},
  };
  for (const Case& c : cases) {
    auto outcome = run(c.profile, "echo never");
    ASSERT_FALSE(outcome) << c.error;
    EXPECT_EQ(outcome.error().message, c.error);
  }
  // The host was learned on the first connection although authentication never began.
  EXPECT_EQ(run_program({"ssh-keygen", "-F", "[127.0.0.1]:" + std::to_string(port), "-f",
                         known_hosts().string()},
                        "/dev/null"),
            0);
}

TEST_F(SshRunTest, ACertificateOfTheUserCaSignsIn) {
  start();
  auto outcome = run(profile("cert"), "echo certified");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->stdout_bytes, "certified\n");
}

// Needs a user with a password, which only CI creates (.ci/run).
TEST_F(SshRunTest, APasswordSignsIn) {
  const char* user = std::getenv("SSH_TEST_PASSWORD_USER");
  const char* password = std::getenv("SSH_TEST_PASSWORD");
  if (user == nullptr || password == nullptr) GTEST_SKIP() << "no password test user on this machine";
  start();
  SshProfile p = profile("password");
  p.user = user;
  p.password = password;
  auto outcome = run(p, "id -un");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->stdout_bytes, std::string(user) + "\n");
  p.password = std::string(password) + "x";
  auto wrong = run(p, "id -un");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Authentication rejected by server");
}

// Refused before anything connects, the host never learned; a NUL would end the text libssh
// is given, so a password cut there would sign in with its first part.
TEST_F(SshRunTest, AnInvalidProfileConnectsNowhere) {
  start();
  struct Case {
    std::string auth_type, host, password, identity_file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"key", "-oProxyCommand=touch", "", client_key().string(), "invalid host: must not start with '-'"},
      {"password", "127.0.0.1", std::string("right\0wrong", 11), "",
       "Not run: the password contains a NUL character."},
      {"key", "127.0.0.1", "", client_key().string() + std::string("\0.other", 7),
       "Not run: the key/cert path contains a NUL character."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    SshProfile p = profile(c.auth_type);
    p.host = c.host;
    p.password = c.password;
    p.identity_file = c.identity_file;
    auto outcome = run(p, "true");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.error);
    EXPECT_FALSE(std::filesystem::exists(known_hosts()));
  }
}

// A normal end tells the server so (reason 11, by application) before the socket closes, rather
// than leaving it to find the connection closed.
TEST_F(SshRunTest, ANormalEndSendsTheDisconnect) {
  log_level = "VERBOSE";
  start();
  const std::vector<std::string> commands = {"true", "head -c 1048576 /dev/zero; exit 3"};
  for (const std::string& command : commands) {
    auto outcome = run(profile(), command);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_FALSE(outcome->timed_out || outcome->cancelled);
  }
  // Each signed-in connection's server process logs how it ended once it has read the end (the
  // fixture's probe of the port, which never signs in, is not one of them).
  const auto ends = [](const std::string& log) {
    std::vector<std::string> found;
    const std::regex accepted(R"(Accepted publickey for \S+ from 127\.0\.0\.1 port (\d+))");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), accepted); it != std::sregex_iterator(); ++it) {
      const std::string port = (*it)[1];
      std::smatch end;
      const std::regex ended("(Received disconnect from|Connection closed by) 127\\.0\\.0\\.1 port " + port +
                             "(:\\d+:|\\b)");
      found.push_back(std::regex_search(log, end, ended) ? end.str() : "");
    }
    return found;
  };
  std::vector<std::string> ended;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    ended = ends(read_file(dir / "sshd.log"));
    const bool all = ended.size() >= commands.size() &&
                     std::none_of(ended.begin(), ended.end(), [](const std::string& e) { return e.empty(); });
    if (all || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(ended.size(), commands.size()) << read_file(dir / "sshd.log");
  for (const std::string& end : ended) {
    EXPECT_TRUE(end.starts_with("Received disconnect from") && end.ends_with(":11:")) << end;
  }
}

// A server that accepts the TCP connection and then says nothing.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port = 0;

 private:
  int fd_ = -1;
};

class SshRaceTest : public testing::SshdTest {
 protected:
  SshProfile silent_profile() {
    SshProfile p = profile();
    p.port = listener.port;
    return p;
  }
  SilentListener listener;
};

TEST_F(SshRaceTest, TimeOutCancelAndTheConnectLimit) {
  using namespace std::chrono_literals;
  const auto started = std::chrono::steady_clock::now();
  auto timed = run_ssh_command(name_lookups, home_folder, silent_profile(), "true", 300ms, std::nullopt, nullptr, kRunOutputCap, true);
  ASSERT_TRUE(timed) << timed.error().message;
  EXPECT_TRUE(timed->timed_out);
  EXPECT_FALSE(timed->cancelled);
  EXPECT_FALSE(timed->code.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  auto limited = run_ssh_command(name_lookups, home_folder, silent_profile(), "true", std::nullopt, std::nullopt, nullptr,
                                 kRunOutputCap, true, 1s);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message, "Connection timed out after 1s");

  auto [sender, receiver] = make_signal(OnDrop::Silent);
  std::thread canceller([&sender] {
    std::this_thread::sleep_for(200ms);
    sender.fire();
  });
  auto cancelled = run_ssh_command(name_lookups, home_folder, silent_profile(), "true", std::nullopt, std::move(receiver), nullptr,
                                   kRunOutputCap, true);
  canceller.join();
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_TRUE(cancelled->cancelled);
  EXPECT_FALSE(cancelled->timed_out);
  EXPECT_EQ(cancelled->stdout_bytes, "");

  // A sender that goes away unfired cancels nothing: the time-out ends the run.
  std::optional<SignalReceiver> kept;
  {
    auto [dropped, receiver2] = make_signal(OnDrop::Silent);
    kept = std::move(receiver2);
  }
  auto not_cancelled = run_ssh_command(name_lookups, home_folder, silent_profile(), "true", 300ms, std::move(kept), nullptr,
                                       kRunOutputCap, true);
  ASSERT_TRUE(not_cancelled);
  EXPECT_TRUE(not_cancelled->timed_out);
  EXPECT_FALSE(not_cancelled->cancelled);
}

// A slow channel close widens the window in which a session could still be closing after its
// run returned; none may be (at the final exit OpenSSL's exit handlers would pull its locks
// away). The test program's definition stands in front of the library's.
std::atomic<int> channel_close_delay_ms{0};
std::atomic<int> channel_closes_running{0};

}  // namespace
}  // namespace torvane

extern "C" int ssh_channel_close(ssh_channel channel) {
  using Real = int (*)(ssh_channel);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "ssh_channel_close"));
  ++torvane::channel_closes_running;
  std::this_thread::sleep_for(std::chrono::milliseconds(torvane::channel_close_delay_ms.load()));
  const int result = real(channel);
  --torvane::channel_closes_running;
  return result;
}

namespace torvane {
namespace {

TEST_F(SshRaceTest, CancelNeverReturnsWhileTheSessionStillCloses) {
  using namespace std::chrono_literals;
  start();
  ASSERT_TRUE(run_ssh_command(name_lookups, home_folder, profile(), "true", 20s, std::nullopt, nullptr, kRunOutputCap, true));
  channel_close_delay_ms = 300;
  for (int i = 0; i < 300; ++i) {
    auto [sender, receiver] = make_signal(OnDrop::Silent);
    std::optional<SignalSender> fire(std::move(sender));
    // Cancelled at once, early in the output, or as the command ends, by turns.
    if (i % 3 == 0) std::exchange(fire, std::nullopt)->fire();
    auto outcome = run_ssh_command(
        name_lookups, home_folder, profile(), i % 3 == 2 ? "echo x" : "echo x; sleep 30", 20s, std::move(receiver),
        [&fire, i](OutputStream, std::string_view) {
          if (fire) std::exchange(fire, std::nullopt)->fire();
        },
        kRunOutputCap, true);
    ASSERT_TRUE(outcome) << i << ": " << outcome.error().message;
    EXPECT_EQ(channel_closes_running.load(), 0) << i;
  }
  channel_close_delay_ms = 0;
}

TEST_F(SshRaceTest, CancelWhileTheCommandRuns) {
  using namespace std::chrono_literals;
  start();
  auto [sender, receiver] = make_signal(OnDrop::Silent);
  std::mutex m;
  std::string seen;
  std::thread canceller;
  auto outcome = run_ssh_command(
      name_lookups, home_folder, profile(), "echo started; sleep 30", std::nullopt, std::move(receiver),
      [&](OutputStream, std::string_view bytes) {
        std::lock_guard lock(m);
        seen.append(bytes);
        if (!canceller.joinable()) canceller = std::thread([&sender] { sender.fire(); });
      },
      kRunOutputCap, true);
  canceller.join();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->cancelled);
  EXPECT_EQ(outcome->stdout_bytes, "started\n");
  EXPECT_FALSE(outcome->code.has_value());
}

}  // namespace
}  // namespace torvane
