// Shell command lines run from tests, for checks against outside tools: the one place tests
// start a command and collect what it prints.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

extern char** environ;

namespace torvane::testing {

struct CommandRun {
  int status = -1;  // the exit code; -1 when the command could not start or was ended by a signal
  std::string out;  // its standard output (standard error too where the line redirects it)
};

// Runs `command` with `/bin/sh -c`, its standard input the bytes of `input` (read from a
// memory file, so a command that stops reading early never blocks the test) and its standard
// error the test's own unless the line redirects it.
inline CommandRun run_command(const std::string& command, std::string_view input = {}) {
  CommandRun run;
  const int in = ::memfd_create("command-input", MFD_CLOEXEC);
  if (in < 0) return run;
  for (std::size_t at = 0; at < input.size();) {
    const ssize_t wrote = ::write(in, input.data() + at, input.size() - at);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      ::close(in);
      return run;
    }
    at += static_cast<std::size_t>(wrote);
  }
  ::lseek(in, 0, SEEK_SET);
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    ::close(in);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in);
  ::close(pipe[1]);
  if (spawned != 0) {
    ::close(pipe[0]);
    return run;
  }
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Whether the shell finds `tool` (a test's outside client or checker).
inline bool have_tool(const std::string& tool) { return run_command("command -v " + tool + " >/dev/null").status == 0; }

// The standard output; none when the command could not be started or did not exit with 0.
inline std::optional<std::string> command_output(const std::string& command, std::string_view input = {}) {
  CommandRun run = run_command(command, input);
  if (run.status != 0) return std::nullopt;
  return std::move(run.out);
}

}  // namespace torvane::testing
