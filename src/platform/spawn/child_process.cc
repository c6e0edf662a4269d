#include "platform/spawn/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/spawn/spawn_attributes.h"
#include "util/unicode.h"

extern char** environ;

namespace torvane {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::optional<int> code_of(const siginfo_t& info) {
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

}  // namespace

bool is_private_variable(std::string_view name) {
  if (!is_valid_utf8(name)) return false;
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper.starts_with("TORVANE_") || upper.find("ETAPI") != std::string::npos;
}

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view variable = *entry;
    std::string_view name = variable.substr(0, variable.find('='));
    bool removed = false;
    for (const auto& drop : names) removed = removed || drop == name;
    if (!removed) out.emplace_back(variable);
  }
  return out;
}

PipedChild::PipedChild(PipedChild&& other) noexcept { *this = std::move(other); }

PipedChild& PipedChild::operator=(PipedChild&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    reaped_ = std::exchange(other.reaped_, true);
  }
  return *this;
}

PipedChild::~PipedChild() { release(); }

void PipedChild::release() {
  close_fd(out_);
  close_fd(err_);
  if (pidfd_ >= 0 && !reaped_) {
    if (!peek_exit()) signal_group(SIGKILL);
    reap_now_or_later();
  }
  close_fd(pidfd_);
  pid_ = -1;
}

void PipedChild::close_stdout() { close_fd(out_); }
void PipedChild::close_stderr() { close_fd(err_); }

std::optional<int> PipedChild::peek_exit() const {
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return std::nullopt;
  }
  return code_of(info);
}

void PipedChild::signal_group(int signal) const {
  if (pid_ > 0) ::kill(-pid_, signal);
}

bool PipedChild::wait_exit(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (peek_exit()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{pidfd_, POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(left.count()));
  }
}

void PipedChild::terminate_group(std::chrono::milliseconds term_grace, std::chrono::milliseconds total) {
  if (pidfd_ < 0 || reaped_) return;
  signal_group(SIGTERM);
  bool ended = wait_exit(term_grace);
  // The leader, dead or alive, is not reaped yet, so its id still names the group.
  signal_group(SIGKILL);
  if (!ended) wait_exit(total - term_grace);
  reap_now_or_later();
}

void PipedChild::reap_now_or_later() {
  if (reaped_ || pidfd_ < 0) return;
  reaped_ = true;
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0 &&
      info.si_pid != 0) {
    return;
  }
  // Still running after everything we sent: the reaper owns its own copy of the pidfd.
  int fd = ::dup(pidfd_);
  if (fd < 0) return;
  std::thread([fd] {
    siginfo_t done{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &done, WEXITED) != 0 && errno == EINTR) {
    }
    ::close(fd);
  }).detach();
}

Result<PipedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& env_remove) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail_os(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return fail_os(e);
  }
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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  init_child_attributes(attributes, ChildGroup::OwnProcessGroup);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (error != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return fail_os(error);
  }
  PipedChild child;
  child.pid_ = pid;
  child.out_ = out[0];
  child.err_ = err[0];
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child.pidfd_ < 0) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.reaped_ = true;
    return fail_os(e);
  }
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  return child;
}

}  // namespace torvane
