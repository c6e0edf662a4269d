// Where the threads of watchers and terminal pumps reach the shell. Their owners join them
// within a bound and let go of one that does not end in it, which may then outlive the
// application; so they go through this, which the owning state closes first.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"

namespace torvane {

class ShellOutlet {
 public:
  void attach(Shell& shell) {
    std::lock_guard lock(mutex_);
    if (!closed_) shell_ = &shell;
  }
  // Held while calling the shell only so that closing waits for a call in progress.
  bool emit(std::string_view event, std::string payload) {
    std::lock_guard lock(mutex_);
    return shell_ != nullptr && shell_->emit(event, std::move(payload));
  }
  bool channel_send(std::uint32_t channel, std::string bytes) {
    std::lock_guard lock(mutex_);
    return shell_ != nullptr && shell_->channel_send(channel, std::move(bytes));
  }
  void channel_release(std::uint32_t channel) {
    std::lock_guard lock(mutex_);
    if (shell_ != nullptr) shell_->channel_release(channel);
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    shell_ = nullptr;
  }

 private:
  std::mutex mutex_;
  Shell* shell_ = nullptr;
  bool closed_ = false;
};

}  // namespace torvane
