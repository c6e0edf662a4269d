// An abstract Unix socket bound and listened on by another local user (nobody, through
// setpriv), as any user can with a name it can compute. It accepts every caller and writes down
// what each one sent, one Python repr per connection. Dropping to nobody needs root (CI runs as
// root); elsewhere `skip_reason` says why and the test skips.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace torvane::testing {

class ForeignListener {
 public:
  explicit ForeignListener(const std::string& abstract_name) {
    if (::geteuid() != 0) {
      skip_ = "another user's socket is made by dropping to nobody, as root (CI)";
      return;
    }
    const std::string log = (scratch_ / "log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      ::dup2(out, 1);
      const char* script =
          "import socket, sys\n"
          "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
          "s.bind(b'\\0' + sys.argv[1].encode())\n"
          "s.listen(8)\n"
          "print('ready', flush=True)\n"
          "while True:\n"
          "    c, _ = s.accept()\n"
          "    c.settimeout(3)\n"
          "    try:\n"
          "        got = c.recv(64)\n"
          "    except OSError:\n"
          "        got = b''\n"
          "    print(repr(got), flush=True)\n"
          "    c.close()\n";
      ::execlp("setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
               script, abstract_name.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received().find("ready\n") == std::string::npos) {
      int status = 0;
      if (std::chrono::steady_clock::now() > until || ::waitpid(pid_, &status, WNOHANG) == pid_) {
        end();
        skip_ = "setpriv could not run a listener as nobody";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ForeignListener() { end(); }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // Empty when listening.
  const std::string& skip_reason() const { return skip_; }
  // "ready", then one line per caller: what it sent (b'' for nothing).
  std::string received() const { return read_file(scratch_ / "log"); }

 private:
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  TempDir scratch_;
  pid_t pid_ = -1;
  std::string skip_;
};

}  // namespace torvane::testing
