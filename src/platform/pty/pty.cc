/*
 * Opens a pseudo-terminal pair, starts a program on its slave side, and follows that child through
 * a pidfd until it is reaped. A session's id is its leader's pid, so spawn_in_pty enters the pid
 * in the shared TerminalSessions, and a reap by PtyChild goes through mark_reaped, which takes it
 * out again or keeps it as a session with members left. end_all signals what remains of both sets.
 * The reader watches the master and the pidfd side by side, because the master alone does not tell
 * when the child has ended.
 */
#include "platform/pty/pty.h"
#include "platform/spawn/descendants.h"
#include "platform/spawn/spawn_attributes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>
#include <cstdlib>
#include <linux/wait.h>

#include "util/folder_walk.h"

extern char** environ;

namespace torvane {
namespace {

// After the child's exit, at most this much is still read before the end is reported.
constexpr std::size_t kDrainLimit = 1 << 20;

// Under WNOHANG a successful waitid leaves si_pid at 0 while the child runs, so callers pass a
// zeroed struct. An exit with status 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
std::optional<std::uint32_t> code_of(const siginfo_t& info) {
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  return 128u + static_cast<std::uint32_t>(info.si_status);
}

int waitid_pidfd(int pidfd, siginfo_t& info, int options) {
  return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, options);
}

// The live processes whose session is one of `sessions`; the system's error when /proc cannot
// be listed, which says nothing of who is left.
Result<std::vector<pid_t>> session_members(const std::set<pid_t>& sessions) {
  std::vector<pid_t> members;
  const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return fail_os(errno);
  TV_TRY(for_each_listed(proc.get(), [&](const ListedEntry& entry) {
    const pid_t pid = process_named(entry.name);
    if (pid <= 0) return true;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // A process may end between the listing and this open or the read below. It is then no member,
    // and the listing goes on without it.
    if (fd < 0) return true;
    char text[512];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return true;
    text[got] = '\0';
    // The command name stands in parentheses and may itself hold spaces or ")", so the fields are
    // scanned after the last one: "42 (a) b) S 1 40 40" yields state S, parent 1, group 40,
    // session 40.
    const char* close = std::strrchr(text, ')');
    char state = 0;
    long parent = 0, group = 0, session = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %ld %ld %ld", &state, &parent, &group, &session) != 4) return true;
    // A zombie has already ended and no signal removes it; counting it would keep end_all waiting
    // until its bound.
    if (state != 'Z' && sessions.contains(static_cast<pid_t>(session))) members.push_back(pid);
    return true;
  }));
  return members;
}

// Whether anyone may be left in the session: also when /proc could not tell.
bool may_have_members(pid_t session) {
  const auto members = session_members({session});
  return !members || !members->empty();
}

// True while some process or thread has the id (a session id of ours whose leader was reaped
// can then have gone to a new process, which may lead a session of that id).
bool id_in_use(pid_t pid) {
  // /proc answers for a thread's id by path although a listing shows only processes, so an id
  // taken by a thread is noticed too.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%ld", static_cast<long>(pid));
  return ::access(path, F_OK) == 0;
}

}  // namespace

void TerminalSessions::started(pid_t leader) {
  std::lock_guard lock(mutex_);
  leaders_.insert(leader);
  // Sessions whose jobs have all ended are forgotten as new ones start.
  if (!left_behind_.empty()) {
    // The kernel does not reissue an id that a session still holds, so a reaped leader's id in use
    // again shows that its old session is empty. This also clears an old entry when `leader`
    // itself has been given that id.
    std::erase_if(left_behind_, [](pid_t session) { return id_in_use(session) || !may_have_members(session); });
  }
}

void TerminalSessions::reaped(pid_t leader) {
  // Runs before the lock is taken, so this walk through /proc holds up no other caller. When /proc
  // cannot be listed the session is kept, and end_all looks again.
  const bool members_left = may_have_members(leader);
  std::lock_guard lock(mutex_);
  leaders_.erase(leader);
  if (members_left) left_behind_.insert(leader);
}

// Works on a copy of the ids, so the mutex is free during the sleeps and children can be reaped
// meanwhile. With a grace of 500 ms and a total of 2000 ms, SIGHUP goes out in the first round
// whose listing succeeds, SIGKILL in a later one at 500 ms or after, and the call returns at 2000
// ms at the latest but for the round in progress. A total no longer than the grace ends the loop
// before any SIGKILL.
void TerminalSessions::end_all(std::chrono::milliseconds hangup_grace, std::chrono::milliseconds total) {
  std::set<pid_t> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions = leaders_;
    for (pid_t session : left_behind_) {
      // With its leader reaped, an id in use belongs to a newcomer, whose session must not be
      // signalled.
      if (!id_in_use(session)) sessions.insert(session);
    }
  }
  if (sessions.empty()) return;
  const auto started = std::chrono::steady_clock::now();
  bool hung_up = false;
  bool killed = false;
  for (;;) {
    // A listing that failed is asked again within the bound: it is no sign that all are gone.
    const auto left = session_members(sessions);
    if (left && left->empty()) return;
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed >= total) return;
    if (left && !hung_up) {
      for (pid_t member : *left) {
        ::kill(member, SIGHUP);
        ::kill(member, SIGCONT);  // a stopped job acts on the hang-up only when continued
      }
      hung_up = true;
    } else if (left && !killed && elapsed >= hangup_grace) {
      // The members are listed anew each round, so jobs forked since the hang-up are killed too.
      for (pid_t member : *left) ::kill(member, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<std::uint32_t> PtyChild::try_wait() {
  // The exit code is handed out once: after the reap, later calls give none.
  if (reaped_ || !pidfd_) return std::nullopt;
  siginfo_t info{};
  if (waitid_pidfd(pidfd_.get(), info, WEXITED | WNOHANG) != 0) return std::nullopt;
  auto code = code_of(info);
  if (code) mark_reaped();
  return code;
}

// Once reaped, the pid can go to another process, so the flag must be set for kill() to leave that
// number alone.
void PtyChild::mark_reaped() {
  reaped_ = true;
  if (sessions_) sessions_->reaped(pid_);
}

// Does not reap: an ended child stays a zombie that holds its pid until try_wait or wait collects
// it. The pidfd polls readable at the child's end; 0 after 500 ms, or a failed poll, brings the
// SIGKILL.
void PtyChild::kill() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, SIGHUP);
  pollfd ready{pidfd_.get(), POLLIN, 0};
  if (::poll(&ready, 1, 500) <= 0) ::kill(-pid_, SIGKILL);
}

std::optional<std::uint32_t> PtyChild::wait(std::chrono::milliseconds bound, int wake_fd) {
  if (reaped_ || !pidfd_) return std::nullopt;
  // poll ignores an entry with a negative descriptor, so the default `wake_fd` of -1 leaves only
  // the child to wait for.
  pollfd waits[2] = {{pidfd_.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Recomputed after each interruption, so signals do not stretch the bound. Rounding up makes
    // 0.4 ms left a wait of 1 ms instead of none, and the clamp at 0 is needed because a negative
    // timeout would wait without end.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(waits, 2, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    // When both are ready, the child's end wins over the wake-up.
    if (ready <= 0 || waits[0].revents == 0) return std::nullopt;  // runs on, or woken
    break;
  }
  siginfo_t info{};
  int rc;
  while ((rc = waitid_pidfd(pidfd_.get(), info, WEXITED | WNOHANG)) != 0 && errno == EINTR) {
  }
  if (rc == 0 && info.si_pid == 0) return std::nullopt;
  mark_reaped();
  if (rc != 0) return std::nullopt;
  return code_of(info);
}

Result<PtyPair> open_pty(PtySize size) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return fail_os(errno);
  // The slave cannot be opened before unlockpt, so this has to precede any use of its path.
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return fail_os(errno);
  char name[128];
  if (int error = ::ptsname_r(master.get(), name, sizeof name); error != 0) return fail_os(error);
  // Set before a child exists, so its first query already sees the right size.
  TV_TRY(resize_pty(master.get(), size));
  termios modes{};
  if (::tcgetattr(master.get(), &modes) == 0) {
    // Lets the line discipline erase a whole character on backspace: both bytes of a two-byte "é",
    // not just the last. The terminal works without it, so a failure is ignored.
    modes.c_iflag |= IUTF8;
    ::tcsetattr(master.get(), TCSANOW, &modes);
  }
  return PtyPair{std::move(master), name};
}

Result<void> resize_pty(int master, PtySize size) {
  winsize window{size.rows, size.cols, 0, 0};
  if (::ioctl(master, TIOCSWINSZ, &window) != 0) return fail_os(errno);
  return {};
}

Result<CtrlC> ctrl_c_meaning(int master) {
  // The master answers with the slave's modes.
  termios modes{};
  if (::tcgetattr(master, &modes) != 0) return fail_os(errno);
  if (!(modes.c_lflag & ISIG) || modes.c_cc[VINTR] != '\x03') return CtrlC::Byte;
  return (modes.c_lflag & NOFLSH) ? CtrlC::InterruptOnly : CtrlC::InterruptAndFlush;
}

Result<void> flush_unread_input(int master) {
  // A flush on the master reaches only the master's own queues: the slave's input is flushed
  // through a descriptor of the slave, opened from the master rather than by its path.
  Fd slave(::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return fail_os(errno);
  if (::tcflush(slave.get(), TCIFLUSH) != 0) return fail_os(errno);
  return {};
}

Result<void> signal_foreground(int master, int signal) {
  const pid_t group = ::tcgetpgrp(master);
  // Neither value may reach kill below: 0 would address our own process group, and -1 negated
  // would be process 1. A 0 comes without an errno, hence ESRCH.
  if (group <= 0) return fail_os(group == 0 ? ESRCH : errno);
  if (::kill(-group, signal) != 0) return fail_os(errno);
  return {};
}

Result<Fd> dup_fd(int fd) {
  Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return fail_os(errno);
  return copy;
}

Result<PtyChild> spawn_in_pty(const PtyPair& pair, const PtyCommand& command,
                              const std::shared_ptr<TerminalSessions>& sessions) {
  auto failure = [&](int error) {
    return fail("Unable to start " + command.program + ": " + os_error_text(error));
  };
  std::vector<std::string> env;
  // An inherited variable that gets a new value is left out, so the old one cannot win a lookup:
  // with LANG=C in env_set, an inherited LANG=de is dropped.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view variable = *entry;
    std::string_view name = variable.substr(0, variable.find('='));
    bool replaced = name == "TERM" || name == "COLORTERM";
    for (const auto& [set_name, value] : command.env_set) replaced = replaced || name == set_name;
    if (!replaced) env.emplace_back(variable);
  }
  env.emplace_back("TERM=xterm-256color");
  env.emplace_back("COLORTERM=truecolor");
  for (const auto& [name, value] : command.env_set) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once `env` is complete, as growth could move the strings; the same
  // holds for `argv_text` below. Both must live until posix_spawnp returns.
  for (auto& variable : env) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{command.program};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The session leader's first terminal open makes it the controlling terminal.
  posix_spawn_file_actions_addopen(&actions, 0, pair.slave_path.c_str(), O_RDWR, 0);
  // Actions run in the order added: the slave becomes 0, is copied to 1 and 2, and only then is
  // everything from 3 up closed.
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A failing chdir action would fail the whole start, so a folder that cannot be entered is
  // skipped.
  if (!command.working_dir.empty() && ::access(command.working_dir.c_str(), X_OK) == 0) {
    posix_spawn_file_actions_addchdir_np(&actions, command.working_dir.c_str());
  }
  posix_spawnattr_t attributes;
  init_child_attributes(attributes, ChildGroup::NewSession);
  pid_t pid = -1;
  int error = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return failure(error);
  // An unreaped child keeps its pid even if it has already ended, so this opens the right process.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    // Saved before kill and waitpid can overwrite errno. The child is ended and reaped here, as no
    // PtyChild will exist to do so.
    int e = errno;
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return failure(e);
  }
  sessions->started(pid);
  return PtyChild(pid, std::move(pidfd), sessions);
}

PtyReader::Step PtyReader::read_now(std::span<char> buffer, std::size_t& got) {
  if (!child_gone_) {
    pollfd ended{pidfd_.get(), POLLIN, 0};
    if (::poll(&ended, 1, 0) > 0 && (ended.revents & POLLIN)) child_gone_ = true;
  }
  // Without the bound, a background job that keeps writing would put off the end forever. It is
  // checked before the read, so the last chunk may pass it.
  if (child_gone_ && drained_ >= kDrainLimit) return Step::End;
  pollfd ready{master_.get(), POLLIN, 0};
  if (::poll(&ready, 1, 0) < 0) return errno == EINTR ? Step::Nothing : Step::End;
  // After the exit only what is readable is drained; before it a hang-up is read as the end.
  const short wanted = child_gone_ ? POLLIN : (POLLIN | POLLHUP | POLLERR);
  if (!(ready.revents & wanted)) return child_gone_ ? Step::End : Step::Nothing;
  const ssize_t read = ::read(master_.get(), buffer.data(), buffer.size());
  if (read < 0 && (errno == EINTR || errno == EAGAIN)) return child_gone_ && errno == EAGAIN ? Step::End : Step::Nothing;
  if (read <= 0) return Step::End;
  got = static_cast<std::size_t>(read);
  // Only bytes read after the exit count; output of a running child has no limit.
  if (child_gone_) drained_ += got;
  return Step::Chunk;
}

Result<Fd> PtyReader::readiness() const {
  Fd set(::epoll_create1(EPOLL_CLOEXEC));
  if (!set) return fail_os(errno);
  // epoll reports hang-ups and errors unasked, so EPOLLIN is enough. The set does not own the two
  // descriptors: the reader has to stay alive while a loop waits on it.
  for (const int fd : {master_.get(), pidfd_.get()}) {
    epoll_event wanted{};
    wanted.events = EPOLLIN;
    wanted.data.fd = fd;
    if (::epoll_ctl(set.get(), EPOLL_CTL_ADD, fd, &wanted) != 0) return fail_os(errno);
  }
  return set;
}

}  // namespace torvane
