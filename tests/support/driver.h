// Runs the headless driver as an outside process: the given lines on its standard input, its
// standard output as lines and its standard error kept, with the environment additions given
// and the driver started through `wrapper`'s words (unshare, prlimit) where there are some.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/shell_quote.h"
#include "support/temp_dir.h"

namespace torvane::testing {

struct DriverRun {
  int exit_code = -1;
  std::vector<std::string> lines;
  std::string errors;  // its standard error, also passed on to the test's own
};

inline DriverRun run_driver(const std::vector<std::string>& input,
                            const std::vector<std::pair<std::string, std::string>>& env,
                            const std::vector<std::string>& arguments = {},
                            const std::vector<std::string>& wrapper = {}) {
  TempDir io;
  std::string in_text;
  for (const auto& line : input) in_text += line + "\n";
  write_file(io / "in", in_text);
  std::string command = "env";
  for (const auto& [name, value] : env) command += " " + name + "=" + shell_quote(value);
  for (const auto& word : wrapper) command += " " + shell_quote(word);
  command += " " + shell_quote(TORVANE_CMD_PATH);
  for (const auto& argument : arguments) command += " " + shell_quote(argument);
  command += " < " + shell_quote((io / "in").string()) + " > " + shell_quote((io / "out").string()) + " 2> " +
             shell_quote((io / "err").string());
  int status = std::system(command.c_str());
  DriverRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.errors = read_file(io / "err");
  std::fputs(run.errors.c_str(), stderr);
  std::string out = read_file(io / "out");
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    run.lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return run;
}

}  // namespace torvane::testing

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

namespace torvane::testing {

// A driver that keeps running: lines are written one at a time and its output read as it comes,
// so a test can change files between commands.
class DriverSession {
 public:
  // Started through `wrapper`'s words (unshare, setpriv) where there are some, the driver's
  // path their last.
  explicit DriverSession(const std::vector<std::pair<std::string, std::string>>& env,
                         const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> words = wrapper;
    words.push_back(TORVANE_CMD_PATH);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~DriverSession() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10'000);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (output_ >= 0) ::close(output_);
  }

  // One line, or several joined by newlines, written whole.
  void send(const std::string& line) {
    std::string text = line + "\n";
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(input_, text.data() + at, text.size() - at);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  // Ends the driver at once, whatever it is doing.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // The driver's process id (for a limit set on it from outside).
  pid_t pid() const { return pid_; }

  // True once the driver's output has ended (it has exited), not merely paused.
  bool output_ended() const { return output_ended_; }

  // The next output line, or none when nothing came within the time.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{output_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t got = ::read(output_, chunk, sizeof chunk);
      if (got <= 0) {
        output_ended_ = true;
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  bool output_ended_ = false;
};

}  // namespace torvane::testing
