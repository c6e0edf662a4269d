// The data folder under pressure and in unsafe hands, through the real driver: a descriptor
// limit lowered on the running child, a wall clock set back (libfaketime), a data folder that
// others may write or that another user owns, a FIFO in a data file's place, and start-up in a
// small address space.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/driver.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::DriverSession;
using testing::read_file;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

constexpr const char* kReviewed = R"({"content":"# t\n\n```sh {run=inline}\necho hi\n```\n"})";

struct Outcome {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// One run of the driver under `prefix` (a wrapper such as prlimit), with the lines given.
Outcome run_cmd(const std::string& prefix, const std::vector<std::string>& lines,
                const std::vector<std::pair<std::string, std::string>>& env,
                const std::vector<std::string>& arguments = {}) {
  TempDir io;
  std::string in;
  for (const auto& line : lines) in += line + "\n";
  write_file(io / "in", in);
  std::string command = "env";
  for (const auto& [name, value] : env) command += " " + name + "=" + shell_quote(value);
  command += " " + prefix + " " + shell_quote(TORVANE_CMD_PATH);
  for (const auto& argument : arguments) command += " " + shell_quote(argument);
  command += " < " + shell_quote((io / "in").string()) + " > " + shell_quote((io / "out").string()) + " 2> " +
             shell_quote((io / "err").string());
  // The shell's own exit status carries a signal as 128+N; exec keeps the driver its child.
  const int status = std::system(("exec " + command).c_str());
  Outcome outcome;
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
    if (outcome.exit_code > 128) {
      outcome.signal = outcome.exit_code - 128;
      outcome.exit_code = -1;
    }
  }
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  outcome.out = read_file(io / "out");
  outcome.err = read_file(io / "err");
  return outcome;
}

std::vector<std::string> set_aside_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().find(".bad-") != std::string::npos) names.push_back(entry.path().string());
  }
  return names;
}

// The lowest descriptor number free in `pid`: a soft limit there leaves no descriptor to open.
rlim_t lowest_free_descriptor(pid_t pid) {
  std::set<int> open;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    open.insert(std::stoi(entry.path().filename().string()));
  }
  int free = 0;
  while (open.contains(free)) ++free;
  return static_cast<rlim_t>(free);
}

void set_soft_descriptor_limit(pid_t pid, rlim_t soft) {
  rlimit old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  const rlimit wanted{soft, old.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &wanted, nullptr), 0);
}

// UBSan's type check reads an object's memory through a pipe it opens first, so in the sanitized
// build a driver left without a descriptor on purpose calls the objects it checks ones of no
// type ("invalid vptr", "memory cannot be printed"); those tests run in the normal build.
#if defined(__SANITIZE_ADDRESS__)
#define TV_SKIP_WHERE_CHECKS_NEED_DESCRIPTORS() GTEST_SKIP() << "the sanitizer's type check needs a free descriptor"
#else
#define TV_SKIP_WHERE_CHECKS_NEED_DESCRIPTORS() (void)0
#endif

class DataPressure : public ::testing::Test {
 protected:
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"APPDATA", root_.path().string()}, {"TORVANE_NO_KEYRING", "1"}, {"HOME", (root_ / "home").string()}};
  }
  fs::path data() const { return root_ / "torvane"; }
  // A line of the driver's reply, with the descriptor limit lowered around it.
  std::string under_no_descriptors(DriverSession& driver, const std::string& line) {
    std::string reply;
    set_soft_descriptor_limit(driver.pid(), lowest_free_descriptor(driver.pid()));
    driver.send(line);
    reply = driver.next_line().value_or("(no reply)");
    set_soft_descriptor_limit(driver.pid(), 1024);
    return reply;
  }
  TempDir root_;
};

// A save out of descriptors is an error of that save, and the tab stays what it held.
TEST_F(DataPressure, ASaveOutOfDescriptorsKeepsTheTabAndSaysWhy) {
  TV_SKIP_WHERE_CHECKS_NEED_DESCRIPTORS();
  DriverSession driver(env());
  driver.send(R"({"cmd":"save_tab","args":{"id":"b1","tab":{"title":"b1","content":"b1 v0","file_path":"","is_dirty":true}}})");
  ASSERT_EQ(driver.next_line(), R"({"ok":null})");
  const std::string held = read_file(data() / "tabs" / "b1.json");

  const std::string reply = under_no_descriptors(
      driver, R"({"cmd":"save_tab","args":{"id":"b1","tab":{"title":"b1","content":"b1 v1","file_path":"","is_dirty":true}}})");
  EXPECT_NE(reply.find("Too many open files (os error 24)"), std::string::npos) << reply;
  EXPECT_EQ(read_file(data() / "tabs" / "b1.json"), held);
  EXPECT_TRUE(set_aside_names(data()).empty());

  driver.send(R"({"cmd":"load_tab","args":{"id":"b1"}})");
  const std::string loaded = driver.next_line().value_or("");
  EXPECT_NE(loaded.find("b1 v0"), std::string::npos) << loaded;
}

// The trust store's first load out of descriptors makes no new store and no new key: the
// check says the failure, and once the limit is lifted the review mark is there.
TEST_F(DataPressure, TheTrustStoresFirstLoadOutOfDescriptorsLosesNoReview) {
  TV_SKIP_WHERE_CHECKS_NEED_DESCRIPTORS();
  {
    DriverSession first(env());
    first.send(std::string(R"({"cmd":"trust_record","args":)") + kReviewed + "}");
    ASSERT_EQ(first.next_line(), R"({"ok":null})");
  }
  const std::string held = read_file(data() / "trust.json");
  DriverSession driver(env());
  // The digest's library reads its configuration on first use: that is done before the limit.
  driver.send(R"({"cmd":"trust_check","args":{"content":"no code"}})");
  ASSERT_TRUE(driver.next_line());
  const std::string check = std::string(R"({"cmd":"trust_check","args":)") + kReviewed + "}";
  const std::string reply = under_no_descriptors(driver, check);
  EXPECT_EQ(reply, R"x({"error":"read trust store: Too many open files (os error 24)"})x");
  EXPECT_EQ(read_file(data() / "trust.json"), held);
  EXPECT_TRUE(set_aside_names(data()).empty());

  driver.send(check);
  const std::string again = driver.next_line().value_or("");
  EXPECT_NE(again.find(R"("state":"trusted")"), std::string::npos) << again;
}

// The lost-index copy names the tab files by what is there, not by their times against a wall
// clock: a run 400 days back (monotonic clock real) keeps them all for the next true run.
TEST_F(DataPressure, ALostIndexUnderAClockSetBackKeepsEveryTab) {
  const char* preload = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  ASSERT_TRUE(fs::exists(preload)) << "libfaketime (Debian package faketime) is installed by scripts/install-deps.sh";
  fs::create_directories(data() / "tabs");
  const std::string tab = R"({"title":"T","content":"kept","file_path":"","is_dirty":false})";
  for (const char* id : {"A", "B"}) {
    const fs::path file = data() / "tabs" / (std::string(id) + ".json");
    write_file(file, tab);
    const auto hour_ago = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(1));
    timespec times[2] = {{hour_ago, 0}, {hour_ago, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  write_file(data() / "session_index.json", R"([{"id":"A","title":"A"}])");  // damaged: no file_path

  auto back = env();
  back.emplace_back("LD_PRELOAD", preload);
  back.emplace_back("FAKETIME", "-400d");
  back.emplace_back("FAKETIME_DONT_FAKE_MONOTONIC", "1");
#if defined(__SANITIZE_ADDRESS__)
  // The preloaded clock comes before the sanitizer's runtime, which it otherwise refuses.
  const char* asan = std::getenv("ASAN_OPTIONS");
  back.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
#endif
  const Outcome run_1 = run_cmd("", {R"({"cmd":"load_session_index"})",
                                     R"({"cmd":"save_session_index","args":{"index":[{"id":"N","title":"N","file_path":""}]}})",
                                     R"({"cmd":"prune_tab_files"})"},
                                back);
  ASSERT_EQ(run_1.exit_code, 0) << run_1.err;
  EXPECT_EQ(run_1.out, "{\"ok\":[]}\n{\"ok\":null}\n{\"ok\":0}\n");

  const Outcome run_2 = run_cmd("", {R"({"cmd":"prune_tab_files"})"}, env());
  EXPECT_EQ(run_2.out, "{\"ok\":0}\n");
  EXPECT_TRUE(fs::exists(data() / "tabs" / "A.json"));
  EXPECT_TRUE(fs::exists(data() / "tabs" / "B.json"));
}

// Our own data folder open to all is made private, and said; a file in it that another user
// owns is not believed, whatever it holds (a review mark, a shell).
TEST_F(DataPressure, AnOpenDataFolderIsMadePrivateAndAnotherUsersFilesAreNotBelieved) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file is made with chown, as root (CI)";
  {
    DriverSession first(env());
    first.send(std::string(R"({"cmd":"trust_record","args":)") + kReviewed + "}");
    ASSERT_EQ(first.next_line(), R"({"ok":null})");
  }
  write_file(data() / "settings.json",
             R"({"font_family":"Theirs","font_size":15,"dark_mode":true,"shell":"/tmp/their-shell","shell_arg":"-c","etapi_enabled":false,"etapi_token":""})");
  for (const char* name : {"trust.json", "settings.json"}) ASSERT_EQ(::chown((data() / name).c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod(data().c_str(), 0777), 0);

  const Outcome run = run_cmd("", {std::string(R"({"cmd":"trust_check","args":)") + kReviewed + "}", R"({"cmd":"get_settings"})"}, env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.find(R"("state":"trusted")"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"("state":"untrusted")"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("their-shell"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("the data folder " + data().string() + " was open to other users (mode 0777); it is now 0700"),
            std::string::npos)
      << run.err;
  struct stat status {};
  ASSERT_EQ(::stat(data().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

// A data folder of another user, directly or through a link, ends start-up with exit 101 and
// nothing read or written there.
TEST_F(DataPressure, AnotherUsersDataFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder is made with chown, as root (CI)";
  TempDir theirs_root;
  const fs::path theirs = theirs_root / "torvane";
  fs::create_directories(theirs);
  write_file(theirs / "settings.json", R"({"font_family":"Theirs"})");
  ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  struct Case {
    const char* name;
    fs::path appdata;
  };
  TempDir linked;
  fs::create_directory_symlink(theirs, linked / "torvane");
  for (const Case& c : {Case{"direct", theirs_root.path()}, Case{"link", linked.path()}}) {
    const Outcome run = run_cmd("", {}, {{"APPDATA", c.appdata.string()}, {"TORVANE_NO_KEYRING", "1"}},
                                {"save_settings", R"({"settings":{"font_family":"Mine","font_size":15,"dark_mode":true,"shell":"bash","shell_arg":"-c","etapi_enabled":false,"etapi_token":""}})"});
    EXPECT_EQ(run.exit_code, 101) << c.name << ": " << run.out << run.err;
    EXPECT_NE(run.err.find("belongs to another user (uid 4242)"), std::string::npos) << c.name << ": " << run.err;
    EXPECT_EQ(read_file(theirs / "settings.json"), R"({"font_family":"Theirs"})") << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(theirs), fs::directory_iterator()), 1) << c.name;
  }
}

// A FIFO in place of the grants file: the gate answers (no grant, no prompt to keep) within a
// bound instead of waiting on the FIFO with the grants lock held.
TEST_F(DataPressure, AFifoGrantsFileIsAnsweredWithinABound) {
  fs::create_directories(data());
  fs::create_directories(root_ / "home");
  ASSERT_EQ(::mkfifo((data() / "path_grants.json").c_str(), 0600), 0);
  TempDir outside;
  DriverSession driver(env());
  driver.send(R"({"cmd":"write_file","args":{"path":")" + (outside / "x.txt").string() + R"(","content":"x"}})");
  std::optional<std::string> reply;
  // The prompt (answered cancel, as none is queued) comes first, then the reply.
  for (int i = 0; i < 2 && !(reply && reply->starts_with(R"({"error")")); ++i) reply = driver.next_line(std::chrono::seconds(10));
  ASSERT_TRUE(reply) << "no reply within the bound";
  EXPECT_TRUE(reply->starts_with(R"({"error")")) << *reply;
  EXPECT_FALSE(fs::exists(outside / "x.txt"));
}

// Whether the driver, under an address-space limit of `mib`, gets as far as the first step of
// its main (ignoring SIGXFSZ); true where strace cannot tell, so the run is judged.
bool reaches_main(int mib) {
  TempDir io;
  const std::string trace = (io / "trace").string();
  (void)std::system(("prlimit --as=" + std::to_string(mib * 1024 * 1024) + " -- strace -f -o " + shell_quote(trace) +
                     " -e trace=rt_sigaction " + shell_quote(TORVANE_CMD_PATH) + " --no-such-command >/dev/null 2>&1")
                        .c_str());
  const std::string seen = read_file(trace);
  // strace writes how its child ended ("+++ killed by SIGABRT +++"); without that it did not run.
  if (seen.find("+++ ") == std::string::npos) return true;
  return seen.find("SIGXFSZ, {sa_handler=SIG_IGN") != std::string::npos;
}

// Start-up with little address space ends with its message and exit 101, never an abort.
TEST_F(DataPressure, StartUpInASmallAddressSpaceNeverAborts) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limits tried";
#endif
  for (const int mib : {64, 72, 80, 88, 95}) {
    const Outcome run = run_cmd("prlimit --as=" + std::to_string(mib * 1024 * 1024) + " --", {}, env(),
                                {"save_settings", R"({"settings":{"font_family":"Mine","font_size":15,"dark_mode":true,"shell":"bash","shell_arg":"-c","etapi_enabled":false,"etapi_token":""}})"});
    // Smaller still, the dynamic loader refuses before any of the program runs.
    if (run.exit_code == 127 && run.err.find("error while loading shared libraries") != std::string::npos) continue;
    // Or a library's own initializer fails before main: main's first step (SIGXFSZ ignored) is
    // then never taken, as strace sees the same run.
    if (run.signal == SIGABRT && !reaches_main(mib)) continue;
    EXPECT_EQ(run.signal, 0) << mib << " MiB: " << run.err;
    // Past start-up, the command itself may fail for want of memory: its error, exit 1.
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1 || run.exit_code == 101) << mib << " MiB: exit " << run.exit_code << " " << run.err;
    EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << mib << " MiB: " << run.err;
    if (run.exit_code == 101) {
      EXPECT_NE(run.err.find("torvane"), std::string::npos) << mib << " MiB: " << run.err;
    }
  }
}

// An input line too long for the memory the driver may have is answered with an error line,
// and the lines after it are read and answered.
TEST_F(DataPressure, ALineTooLongToHoldIsAnsweredAndTheNextOneRuns) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit tried";
#endif
  TempDir io;
  std::string command = "{ head -c 1073741824 /dev/zero | tr '\\0' 'x'; echo; echo '{\"cmd\":\"runner_defaults\"}'; } | env";
  for (const auto& [name, value] : env()) command += " " + name + "=" + shell_quote(value);
  command += " prlimit --as=" + std::to_string(512L * 1024 * 1024) + " -- " + shell_quote(TORVANE_CMD_PATH) + " > " +
             shell_quote((io / "out").string()) + " 2> " + shell_quote((io / "err").string());
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(io / "err");
  const std::string out = read_file(io / "out");
  EXPECT_TRUE(out.starts_with("{\"error\":\"bad driver line: too long to hold in memory\"}\n{\"ok\":")) << out.substr(0, 300);
}

// The agent's requests under memory pressure: each is answered promptly, a request that cannot
// be handled with a 500 and the error body, never a connection left silent.
TEST_F(DataPressure, AnAgentRequestOutOfMemoryIsAnsweredAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit tried";
#endif
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  ::close(probe);

  DriverSession driver(env());
  driver.send(R"({"cmd":"save_settings","args":{"settings":{"font_family":"Inter","font_size":15,"dark_mode":true,"shell":"bash","shell_arg":"-c","etapi_enabled":true,"etapi_token":"agent-token","etapi_port":)" +
              std::to_string(port) + "}}}");
  ASSERT_EQ(driver.next_line(), R"({"ok":null})");
  driver.send(R"({"cmd":"etapi_start"})");
  ASSERT_EQ(driver.next_line(), R"({"ok":null})");

  TempDir io;
  write_file(io / "body", R"({"title":"big","content":")" + std::string(1900 * 1000, 'x') + R"("})");
  // The address space the driver has now, and 16 MiB more.
  long size_kib = 0;
  for (std::string status = read_file("/proc/" + std::to_string(driver.pid()) + "/status"); !status.empty();) {
    const auto end = status.find('\n');
    const std::string line = status.substr(0, end);
    if (line.starts_with("VmSize:")) size_kib = std::stol(line.substr(7));
    status.erase(0, end == std::string::npos ? status.size() : end + 1);
  }
  ASSERT_GT(size_kib, 0);
  rlimit old{};
  ASSERT_EQ(::prlimit(driver.pid(), RLIMIT_AS, nullptr, &old), 0);
  const rlimit tight{static_cast<rlim_t>(size_kib) * 1024 + (16u << 20), old.rlim_max};
  ASSERT_EQ(::prlimit(driver.pid(), RLIMIT_AS, &tight, nullptr), 0);
  for (int i = 0; i < 3; ++i) {
    const std::string command = "curl -s -o " + shell_quote((io / "reply").string()) +
                                " -w '%{http_code}' --max-time 10 -H 'Authorization: Bearer agent-token' "
                                "-H 'Content-Type: application/json' --data-binary @" + shell_quote((io / "body").string()) +
                                " http://127.0.0.1:" + std::to_string(port) + "/etapi/notes > " + shell_quote((io / "code").string());
    const int status = std::system(command.c_str());
    const std::string code = read_file(io / "code");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "request " << i << ": no answer within 10 s, code " << code;
    EXPECT_TRUE(code == "201" || code == "500") << "request " << i << ": " << code;
    if (code == "500") {
      EXPECT_TRUE(read_file(io / "reply").starts_with(R"({"code":"internal","error":)")) << read_file(io / "reply");
    }
  }
  ASSERT_EQ(::prlimit(driver.pid(), RLIMIT_AS, &old, nullptr), 0);
}

}  // namespace
}  // namespace torvane
