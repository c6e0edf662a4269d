#include "platform/spawn/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/spawn/child_environment.h"
#include "platform/spawn/descendants.h"
#include "platform/spawn/reaper.h"

namespace torvane {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::optional<int> code_of_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

// The keeper's orders, one byte each. The order pipe closing means this process is gone (or
// let go of the tree): the keeper then ends the tree by itself.
constexpr char kOrderTerminate = 'T';
constexpr char kOrderKill = 'K';

// The grace the keeper gives the tree on its own when this process died.
constexpr long kOrphanGraceMs = 1500;

// Everything below runs in the keeper, a fork of this (threaded) process: only calls that are
// safe after fork, no allocation, no locks.
namespace keeper {

long now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

void signal_tree(int signal) {
  pid_t tree[kMaxDescendants];
  const int count = list_descendants(tree);
  for (int i = 1; i < count; ++i) {
    ::kill(tree[i], signal);
    if (signal == SIGTERM) ::kill(tree[i], SIGCONT);  // a stopped process acts on it only when continued
  }
}

void reset_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  }
}

// Closes every descriptor of ours but the `count` ones in `keep`.
void close_all_but(int* keep, int count) {
  std::sort(keep, keep + count);
  unsigned int from = 0;
  for (int i = 0; i < count; ++i) {
    const auto fd = static_cast<unsigned int>(keep[i]);
    if (fd > from) ::syscall(SYS_close_range, from, fd - 1, 0);
    from = fd + 1;
  }
  ::syscall(SYS_close_range, from, ~0U, 0);
}

struct Setup {
  const char* program;
  char* const* argv;
  char* const* envp;
  int out_w, err_w, exec_error_w, status_w, order_r;
};

[[noreturn]] void run(const Setup& s) {
  int keep[] = {0, 1, 2, s.out_w, s.err_w, s.exec_error_w, s.status_w, s.order_r};
  close_all_but(keep, static_cast<int>(std::size(keep)));
  // The keeper may outlive the run (it keeps what the run left behind): it holds none of this
  // process's standard streams, so a reader of ours sees their end when we exit.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd, fd);
    if (null_fd > 2) ::close(null_fd);
  }
  ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  reset_signals();
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &child_signal, nullptr);
  // The run may signal its own group ("kill 0"): the keeper outlives that.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int s2 : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU}) {
    ::sigaction(s2, &ignore, nullptr);
  }
  const int child_events = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);

  const pid_t child = ::fork();
  if (child == 0) {
    reset_signals();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd > 0) {
      ::dup2(null_fd, 0);
      ::close(null_fd);
    }
    ::dup2(s.out_w, 1);
    ::dup2(s.err_w, 2);
    ::syscall(SYS_close_range, 3U, static_cast<unsigned>(s.exec_error_w) - 1, 0);
    ::syscall(SYS_close_range, static_cast<unsigned>(s.exec_error_w) + 1, ~0U, 0);
    ::execvpe(s.program, s.argv, s.envp);
    const int error = errno;
    // The child has no one else to tell: a lost errno still leaves its exit code 127.
    (void)!::write(s.exec_error_w, &error, sizeof error);
    ::_exit(127);
  }
  if (child < 0) {
    const int error = errno;
    (void)!::write(s.exec_error_w, &error, sizeof error);  // as above: the exit code still says 127
    ::_exit(127);
  }
  ::close(s.out_w);
  ::close(s.err_w);
  ::close(s.exec_error_w);

  enum { Running, Terminating, Killing } mode = Running;
  bool child_done = false;
  bool orders_open = true;
  long own_deadline = -1;  // set when this process died: the keeper's own grace
  for (;;) {
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (reaped == child && !child_done) {
        child_done = true;
        // A parent that is gone reads no status; the keeper goes on until its tree ends.
        (void)!::write(s.status_w, &status, sizeof status);
      }
    }
    // No descendant left: nothing more to keep.
    if (reaped < 0 && errno == ECHILD) ::_exit(0);
    if (mode == Terminating && own_deadline >= 0 && now_ms() >= own_deadline) mode = Killing;
    if (mode == Killing) signal_tree(SIGKILL);

    int wait_ms = -1;
    if (mode == Killing) {
      wait_ms = 20;  // again, for those re-parented to us meanwhile
    } else if (own_deadline >= 0) {
      wait_ms = static_cast<int>(std::max<long>(own_deadline - now_ms(), 0));
    }
    pollfd waits[2] = {{child_events, POLLIN, 0}, {orders_open ? s.order_r : -1, POLLIN, 0}};
    if (::poll(waits, 2, wait_ms) < 0 && errno != EINTR) ::_exit(1);
    if (waits[0].revents != 0) {
      signalfd_siginfo info;
      while (::read(child_events, &info, sizeof info) > 0) {
      }
    }
    if (waits[1].revents != 0) {
      char order = 0;
      const ssize_t got = ::read(s.order_r, &order, 1);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got == 1 && order == kOrderKill) {
        mode = Killing;
      } else if (got == 1 && order == kOrderTerminate) {
        if (mode == Running) mode = Terminating;
        signal_tree(SIGTERM);
      } else if (got <= 0) {
        orders_open = false;
        if (mode == Running) {
          mode = Terminating;
          own_deadline = now_ms() + kOrphanGraceMs;
          signal_tree(SIGTERM);
        }
      }
    }
  }
}

}  // namespace keeper

// A pipe whose ends are both 3 or above, so that moving the child's streams to 0-2 can never
// land on one of them.
enum class Channel { Pipe, Socket };
bool make_pipe(int ends[2], Channel kind = Channel::Pipe) {
  // The orders go over a socket: a send with MSG_NOSIGNAL to a keeper that has gone raises no
  // SIGPIPE here.
  const int made = kind == Channel::Pipe ? ::pipe2(ends, O_CLOEXEC)
                                         : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
  if (made != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (ends[i] < 3) {
      const int moved = ::fcntl(ends[i], F_DUPFD_CLOEXEC, 3);
      ::close(ends[i]);
      ends[i] = moved;
    }
  }
  if (ends[0] >= 0 && ends[1] >= 0) return true;
  for (int i = 0; i < 2; ++i) close_fd(ends[i]);
  return false;
}

}  // namespace

struct ChildTree {
  Reapers* reapers = nullptr;  // of the children that started it, which outlive it
  pid_t keeper = -1;
  int pidfd = -1;
  int orders = -1;      // write end of the keeper's order pipe
  int status = -1;      // read end: the child's wait status once it ended
  std::mutex mutex;     // guards orders and reaped
  bool reaped = false;

  ~ChildTree() {
    close_fd(orders);
    close_fd(status);
    close_fd(pidfd);
  }
  void order(char what) {
    std::lock_guard lock(mutex);
    // A keeper that has ended takes no orders, and has nothing left to stop.
    if (orders >= 0) (void)!::send(orders, &what, 1, MSG_NOSIGNAL);
  }
  bool keeper_ended(std::chrono::milliseconds wait) const {
    pollfd ready{pidfd, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(std::max<long long>(wait.count(), 0))) > 0;
  }
  // Reaps the keeper now when it has ended, else on a reaper that owns the tree until it does.
  static void reap_now_or_later(const std::shared_ptr<ChildTree>& tree) {
    {
      std::lock_guard lock(tree->mutex);
      if (tree->reaped) return;
      tree->reaped = true;
    }
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(tree->pidfd), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid != 0) {
      return;
    }
    // Refused only by stopped reapers, whose owner's exit then takes the keeper with it.
    (void)tree->reapers->reap_in_background(tree->pidfd, [tree] {
      siginfo_t done{};
      while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(tree->pidfd), &done, WEXITED) != 0 &&
             errno == EINTR) {
      }
    });
  }
};

void ChildProcesses::keep(const std::shared_ptr<ChildTree>& tree) {
  std::lock_guard lock(mutex_);
  std::erase_if(trees_, [](const std::weak_ptr<ChildTree>& t) { return t.expired(); });
  trees_.push_back(tree);
}

PipedChild::PipedChild(PipedChild&& other) noexcept { *this = std::move(other); }

PipedChild& PipedChild::operator=(PipedChild&& other) noexcept {
  if (this != &other) {
    release();
    tree_ = std::move(other.tree_);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
  }
  return *this;
}

PipedChild::~PipedChild() { release(); }

void PipedChild::release() {
  close_fd(out_);
  close_fd(err_);
  if (!tree_) return;
  // A child that has ended may have left processes behind (a server started in the
  // background): the keeper, their subreaper, keeps them, ends by itself once the last is gone,
  // and is ended with them by the final exit, or by itself when this process dies.
  if (!peek_exit()) tree_->order(kOrderKill);
  ChildTree::reap_now_or_later(tree_);
  tree_.reset();
}

int PipedChild::exit_fd() const { return tree_ ? tree_->status : -1; }

void PipedChild::close_stdout() { close_fd(out_); }
void PipedChild::close_stderr() { close_fd(err_); }

std::optional<int> PipedChild::peek_exit() {
  if (exit_code_ || !tree_) return exit_code_;
  pollfd ready{tree_->status, POLLIN, 0};
  if (::poll(&ready, 1, 0) <= 0) return std::nullopt;
  int status = 0;
  const ssize_t got = ::read(tree_->status, &status, sizeof status);
  if (got == sizeof status) {
    exit_code_ = code_of_status(status);
  } else if (got == 0) {
    // The keeper died before the child ended (killed with its group): report it as killed.
    exit_code_ = 128 + SIGKILL;
  }
  return exit_code_;
}

void PipedChild::terminate_tree(std::chrono::milliseconds term_grace, std::chrono::milliseconds total) {
  if (!tree_) return;
  const auto started = std::chrono::steady_clock::now();
  tree_->order(kOrderTerminate);
  if (!tree_->keeper_ended(term_grace)) {
    tree_->order(kOrderKill);
    const auto left = total - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    tree_->keeper_ended(left);
  }
  (void)peek_exit();  // only to keep the exit code, should the child have ended by now
  ChildTree::reap_now_or_later(tree_);
}

Result<PipedChild> spawn_piped(ChildProcesses& children, const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& env_remove) {
  std::vector<std::string> env = environment_without(env_remove);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& variable : env) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int out[2] = {-1, -1}, err[2] = {-1, -1}, exec_error[2] = {-1, -1}, status[2] = {-1, -1}, orders[2] = {-1, -1};
  auto close_all = [&] {
    for (int* pair : {out, err, exec_error, status, orders}) {
      close_fd(pair[0]);
      close_fd(pair[1]);
    }
  };
  if (!make_pipe(out) || !make_pipe(err) || !make_pipe(exec_error) || !make_pipe(status) ||
      !make_pipe(orders, Channel::Socket)) {
    const int error = errno;
    close_all();
    return fail_os(error);
  }
  const keeper::Setup setup{program.c_str(), argv.data(), envp.data(), out[1], err[1], exec_error[1], status[1],
                            orders[0]};
  const pid_t pid = ::fork();
  if (pid == 0) keeper::run(setup);
  const int fork_error = errno;
  for (int* end : {&out[1], &err[1], &exec_error[1], &status[1], &orders[0]}) close_fd(*end);
  if (pid < 0) {
    close_all();
    return fail_os(fork_error);
  }
  auto tree = std::make_shared<ChildTree>();
  tree->reapers = &children.reapers();
  tree->keeper = pid;
  tree->orders = std::exchange(orders[1], -1);
  tree->status = std::exchange(status[0], -1);
  tree->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (tree->pidfd < 0) {
    const int error = errno;
    tree->order(kOrderKill);
    close_fd(tree->orders);  // the keeper ends the tree by itself
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    tree->reaped = true;
    close_all();
    return fail_os(error);
  }
  // Empty at a successful exec (close-on-exec); the errno otherwise.
  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(exec_error[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  close_fd(exec_error[0]);
  if (got == sizeof exec_errno) {
    tree->keeper_ended(std::chrono::milliseconds(5000));
    ChildTree::reap_now_or_later(tree);
    close_all();
    return fail_os(exec_errno);
  }
  PipedChild child;
  child.tree_ = tree;
  child.out_ = std::exchange(out[0], -1);
  child.err_ = std::exchange(err[0], -1);
  ::fcntl(child.out_, F_SETFL, O_NONBLOCK);
  ::fcntl(child.err_, F_SETFL, O_NONBLOCK);
  children.keep(tree);
  return child;
}

void ChildProcesses::end_all_trees(std::chrono::milliseconds term_grace, std::chrono::milliseconds total) {
  std::vector<std::shared_ptr<ChildTree>> trees;
  {
    std::lock_guard lock(mutex_);
    for (auto& weak : trees_) {
      if (auto tree = weak.lock()) trees.push_back(std::move(tree));
    }
  }
  const auto started = std::chrono::steady_clock::now();
  auto wait_all = [&](std::chrono::steady_clock::time_point until) {
    for (auto& tree : trees) {
      tree->keeper_ended(std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    }
  };
  for (auto& tree : trees) tree->order(kOrderTerminate);
  wait_all(started + term_grace);
  for (auto& tree : trees) {
    if (!tree->keeper_ended(std::chrono::milliseconds(0))) tree->order(kOrderKill);
  }
  wait_all(started + total);
}

}  // namespace torvane
