// A headless Wayland compositor of the test's own: sway (wlroots' headless backend, with no
// input device until a virtual keyboard comes) or weston's headless backend (no seat at all).
// Sway refuses to run as root: under root it runs as nobody, in a runtime folder of nobody's,
// and clients reach it by the socket's full path. Everything started here ends with its owner.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/private_desktop.h"
#include "support/temp_dir.h"

namespace torvane::testing {

class HeadlessCompositor {
 public:
  enum class Kind { Sway, Weston };

  // `sway_config`: further lines of sway's configuration.
  explicit HeadlessCompositor(Kind kind, const std::string& sway_config = {}) : kind_(kind) {
    const char* program = kind == Kind::Sway ? "/usr/bin/sway" : "/usr/bin/weston";
    if (::access(program, X_OK) != 0) {
      skip_ = std::string(program) + " is not installed (scripts/install-deps.sh installs sway and weston)";
      return;
    }
    runtime_ = base_ / "run";
    std::filesystem::create_directory(runtime_);
    std::filesystem::create_directory(client_runtime_);
    ::chmod(client_runtime_.c_str(), 0700);
    const bool as_nobody = kind == Kind::Sway && ::geteuid() == 0;
    if (as_nobody) {
      ::chmod(base_.path().c_str(), 0755);
      if (::chown(runtime_.c_str(), 65534, 65534) != 0) {
        skip_ = "the runtime folder cannot be given to nobody";
        return;
      }
    }
    ::chmod(runtime_.c_str(), 0700);
    const std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + runtime_.string(),
                                       "XDG_RUNTIME_DIR=" + runtime_.string(), "WLR_BACKENDS=headless",
                                       "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"};
    std::vector<std::string> argv;
    if (kind == Kind::Sway) {
      write_file(base_ / "config", "output HEADLESS-1 resolution 1280x800\n" + sway_config);
      ::chmod((base_ / "config").c_str(), 0644);
      if (as_nobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      argv.insert(argv.end(), {program, "-c", (base_ / "config").string()});
    } else {
      argv = {program, "--backend=headless-backend.so", "--socket=wayland-1", "--idle-time=0"};
    }
    compositor_ = spawn_child(argv, env);
    socket_ = runtime_ / "wayland-1";
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until && !ready(); std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    }
    if (!ready()) skip_ = std::string(program) + " did not start headless";
  }

  // Why the compositor is not there to test with; empty when it runs.
  const std::string& skip_reason() const { return skip_; }
  // WAYLAND_DISPLAY for a client: the socket's full path.
  const std::filesystem::path& socket() const { return socket_; }
  // What a client of this compositor needs, and no X display. GTK wants a runtime folder of
  // the client's own beside the socket's full path.
  std::vector<std::string> environment() const {
    std::vector<std::string> env{"WAYLAND_DISPLAY=" + socket_.string(), "GDK_BACKEND=wayland",
                                 "XDG_RUNTIME_DIR=" + client_runtime_.string()};
    if (kind_ == Kind::Sway) env.push_back("SWAYSOCK=" + sway_socket().string());
    return env;
  }

 private:
  bool ready() const {
    std::error_code error;
    return std::filesystem::exists(socket_, error) && (kind_ != Kind::Sway || !sway_socket().empty());
  }
  std::filesystem::path sway_socket() const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(runtime_, error)) {
      if (entry.path().filename().string().starts_with("sway-ipc.")) return entry.path();
    }
    return {};
  }

  Kind kind_;
  std::string skip_;
  TempDir base_;
  std::filesystem::path runtime_;
  std::filesystem::path client_runtime_ = base_ / "client";
  std::filesystem::path socket_;
  OwnedChild compositor_;  // ended before the folders go
};

}  // namespace torvane::testing
