/*
 * Passes one stop from sender to receivers through a flag, a condition variable and a callback
 * list under one mutex.
 */
#include "core/stop_signal.h"

namespace torvane {

std::pair<StopSender, StopReceiver> make_stop_signal() {
  auto shared = std::make_shared<detail::StopShared>();
  return {StopSender(shared), StopReceiver(shared)};
}

void StopSender::fire() {
  if (!shared_) return;
  // Emptying the member first makes a later fire, such as the destructor's, return at once.
  auto shared = std::move(shared_);
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->stopped) return;
    shared->stopped = true;
    callbacks.swap(shared->callbacks);
  }
  shared->cv.notify_all();
  // Runs with the mutex released, so a callback may use a receiver of this signal without
  // deadlock.
  for (auto& callback : callbacks) callback();
}

bool StopReceiver::stopped() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mutex);
  return shared_->stopped;
}

void StopReceiver::wait() const {
  if (!shared_) return;
  std::unique_lock lock(shared_->mutex);
  shared_->cv.wait(lock, [&] { return shared_->stopped; });
}

bool StopReceiver::wait_for(std::chrono::milliseconds timeout) const {
  if (!shared_) return true;
  std::unique_lock lock(shared_->mutex);
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->stopped; });
}

void StopReceiver::on_stop(std::function<void()> callback) const {
  if (shared_) {
    std::unique_lock lock(shared_->mutex);
    // Tested under the mutex `fire` swaps the list under, so a callback is either in that list or
    // runs below.
    if (!shared_->stopped) {
      shared_->callbacks.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

}  // namespace torvane
