/*
 * Sender and receivers share one heap state that holds the fired flag, the condition variable, the
 * pending callbacks and an eventfd. Firing sets the flag, takes the callbacks and writes the
 * descriptor under the mutex, then wakes the waiters and runs the callbacks after unlocking.
 * Receivers keep a count in that state as they are copied and let go, which tells the firing side
 * whether one was still held.
 */
#include "util/one_shot_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "util/unique_fd.h"

namespace torvane {

namespace detail {
struct SignalShared {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> fired{false};
  // Starts at one for the receiver make_signal returns, whose constructor does not count itself; a
  // copy adds one, a move hands its share over.
  int receivers = 1;  // under the mutex
  std::vector<std::function<void()>> callbacks;
  UniqueFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};
}  // namespace detail

std::pair<SignalSender, SignalReceiver> make_signal(OnDrop rule) {
  auto shared = std::make_shared<detail::SignalShared>();
  return {SignalSender(shared, rule), SignalReceiver(shared)};
}

SignalSender& SignalSender::operator=(SignalSender&& other) noexcept {
  if (this != &other) {
    drop();
    shared_ = std::move(other.shared_);
    rule_ = other.rule_;
  }
  return *this;
}

void SignalSender::drop() noexcept {
  if (rule_ == OnDrop::Fires) fire();
  shared_.reset();
}

bool SignalSender::fire() {
  // Moving the pointer out makes a second call return false, and the local copy keeps the state
  // alive while the callbacks run.
  auto shared = std::move(shared_);
  if (!shared) return false;
  std::vector<std::function<void()>> callbacks;
  bool held = false;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->fired.load()) return false;
    shared->fired.store(true);
    held = shared->receivers > 0;
    callbacks.swap(shared->callbacks);
    if (shared->fd) {
      const std::uint64_t one = 1;
      // Refused only when the counter is already full, that is, already readable.
      (void)!::write(shared->fd.get(), &one, sizeof one);
    }
  }
  shared->cv.notify_all();
  // The mutex is free here, so a callback may copy a receiver or wait on it without deadlocking.
  for (auto& callback : callbacks) callback();
  return held;
}

SignalReceiver::SignalReceiver(std::shared_ptr<detail::SignalShared> shared) : shared_(std::move(shared)) {}

SignalReceiver::SignalReceiver(const SignalReceiver& other) : shared_(other.shared_) {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  ++shared_->receivers;
}

SignalReceiver& SignalReceiver::operator=(const SignalReceiver& other) {
  if (this != &other) *this = SignalReceiver(other);
  return *this;
}

SignalReceiver& SignalReceiver::operator=(SignalReceiver&& other) noexcept {
  if (this != &other) {
    let_go();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

SignalReceiver::~SignalReceiver() { let_go(); }

void SignalReceiver::let_go() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    --shared_->receivers;
  }
  shared_.reset();
}

bool SignalReceiver::fired() const { return shared_ && shared_->fired.load(); }

int SignalReceiver::fd() const { return shared_ ? shared_->fd.get() : -1; }

bool SignalReceiver::wait_for(std::chrono::milliseconds timeout) const {
  if (!shared_) return false;
  std::unique_lock lock(shared_->mutex);
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->fired.load(); });
}

void SignalReceiver::on_fire(std::function<void()> callback) const {
  if (shared_) {
    // The check and the push share the mutex of fire(): a callback is either in the list before
    // the swap, or finds the flag set and runs below with the lock released.
    std::lock_guard lock(shared_->mutex);
    if (!shared_->fired.load()) {
      shared_->callbacks.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

}  // namespace torvane
