/*
 * Starts a program with its standard streams on /dev/null and gives back no handle, only success
 * or the spawn error. The argument and environment arrays are built first, posix_spawnp runs with
 * them, and the wait for the exit is then handed to the reapers.
 */
#include "platform/spawn/detached.h"

#include "platform/spawn/child_environment.h"
#include "platform/spawn/spawn_attributes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace torvane {

Result<void> spawn_detached(Reapers& reapers, const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> env = child_environment();
  std::vector<char*> envp;
  // These pointers reach into env's strings, so env must stay unchanged until the spawn returns.
  for (auto& variable : env) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // File actions run in order, so this leaves the child just the three streams opened above.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  init_child_attributes(attributes, ChildGroup::OwnProcessGroup);
  pid_t pid = 0;
  int error = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return fail_os(error);
  // Reaped by pid: never waitpid(-1), GLib and WebKit reap their own children.
  auto reap = [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  // The child is still unreaped, so its pid cannot have been reused, even if it has already
  // exited.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    (void)reapers.reap_pid_in_background(pid, reap);  // no thread: the child is left to init
  } else if (!reapers.reap_in_background(pidfd, [pidfd, reap] {
               // An accepted job closes pidfd after the wait; a refused one leaves that to the
               // branch below.
               reap();
               ::close(pidfd);
             })) {
    ::close(pidfd);
  }
  return {};
}

}  // namespace torvane
