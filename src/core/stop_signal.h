// A one-shot stop signal without payload. The sender is move-only; firing it, or dropping it
// unfired, stops its receiver, so a lost sender can never leave a server running unseen.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace torvane {

namespace detail {
struct StopShared {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
  std::vector<std::function<void()>> callbacks;
};
}  // namespace detail

class StopReceiver {
 public:
  StopReceiver() = default;
  bool stopped() const;
  void wait() const;
  // True when stopped within the time.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // Runs `callback` once when stopped, at once (on this thread) when already stopped; otherwise
  // on the thread that fires or drops the sender.
  void on_stop(std::function<void()> callback) const;

 private:
  friend std::pair<class StopSender, StopReceiver> make_stop_signal();
  explicit StopReceiver(std::shared_ptr<detail::StopShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::StopShared> shared_;
};

class StopSender {
 public:
  StopSender() = default;
  StopSender(StopSender&& other) noexcept : shared_(std::move(other.shared_)) {}
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      fire();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender() { fire(); }

  void fire();

 private:
  friend std::pair<StopSender, StopReceiver> make_stop_signal();
  explicit StopSender(std::shared_ptr<detail::StopShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::StopShared> shared_;
};

std::pair<StopSender, StopReceiver> make_stop_signal();

}  // namespace torvane
