// A desktop of a test's own: an X display (Xvfb) managed by a real window manager (openbox)
// and a session bus of its own, so that what a test puts there (a tray watcher) reaches no other
// test. Each process started here is ended and waited for when its owner goes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace torvane::testing {

// A child with its pid, ended (SIGTERM, then SIGKILL) and reaped when this goes.
class OwnedChild {
 public:
  OwnedChild() = default;
  explicit OwnedChild(pid_t pid) : pid_(pid) {}
  OwnedChild(OwnedChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  OwnedChild& operator=(OwnedChild&& other) noexcept {
    if (this != &other) {
      end();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  ~OwnedChild() { end(); }

  pid_t pid() const { return pid_; }
  // The exit status once the child has ended by itself within `limit`; none while it runs.
  std::optional<int> wait_exit(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(10)) && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// This process's environment with `extra` ("NAME=value") set over it.
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced |= entry.starts_with(x.substr(0, x.find('=') + 1));
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts `argv` with `env`; each pair of `fds` puts the first descriptor at the second's number
// in the child. Standard error goes to /dev/null unless `fds` places it.
inline OwnedChild spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const std::vector<std::pair<int, int>>& fds = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  bool error_placed = false;
  for (const auto& [from, to] : fds) {
    posix_spawn_file_actions_adddup2(&actions, from, to);
    error_placed |= to == 2;
  }
  if (!error_placed) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return OwnedChild(spawned == 0 ? pid : -1);
}

// One line from `fd` within `limit` (without its line break); none when it ends or time passes.
inline std::optional<std::string> read_line(int fd, std::chrono::seconds limit) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// A pipe whose ends close with it; `close_read`/`close_write` close one early.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) read = fds[0], write = fds[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { close_read(), close_write(); }
  void close_read() {
    if (read >= 0) ::close(read), read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write), write = -1;
  }
};

class PrivateDesktop {
 public:
  // Starts the display, its window manager and the bus; `ready()` says whether they came up
  // (the window manager takes the display over a moment later).
  PrivateDesktop() {
    const std::vector<std::string> env = environment_with({"HOME=" + home_.path().string(),
                                                           "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                                           "XDG_CACHE_HOME=" + (home_ / "cache").string()});
    {
      Pipe number;
      x_ = spawn_child({"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"}, env,
                       {{number.write, 3}});
      number.close_write();
      if (auto line = read_line(number.read, std::chrono::seconds(30)); line && !line->empty()) display_ = ":" + *line;
    }
    if (display_.empty()) return;
    std::vector<std::string> desktop_env = environment_with({"HOME=" + home_.path().string(),
                                                             "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                                             "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                                                             "DISPLAY=" + display_});
    window_manager_ = spawn_child({"/usr/bin/openbox", "--sm-disable"}, desktop_env);
    {
      Pipe address;
      bus_ = spawn_child({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
                         desktop_env, {{address.write, 3}});
      address.close_write();
      if (auto line = read_line(address.read, std::chrono::seconds(30))) bus_address_ = *line;
    }
  }

  bool ready() const { return !display_.empty() && !bus_address_.empty() && window_manager_.pid() > 0; }
  const std::string& display() const { return display_; }

  // What a program started on this desktop needs in its environment: the display, the bus, and
  // no services that the bus would start on demand (accessibility, dconf).
  std::vector<std::string> environment() const {
    auto env = accessible_environment();
    env.emplace_back("NO_AT_BRIDGE=1");
    return env;
  }
  // The same with accessibility on: the bus starts at-spi for the programs that ask for it.
  std::vector<std::string> accessible_environment() const {
    return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_address_, "GSETTINGS_BACKEND=memory"};
  }

 private:
  TempDir home_;
  std::string display_;
  std::string bus_address_;
  // Ended in the reverse order: the bus, the window manager, the display.
  OwnedChild x_;
  OwnedChild window_manager_;
  OwnedChild bus_;
};

}  // namespace torvane::testing
