/*
 * A one-shot signal built on a block that sender and receiver share: a mutex guards its two flags,
 * and an eventfd turns readable on the first fire, so a run can wait on it with other descriptors.
 */
#include "cmd/run/cancel_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

namespace torvane {

namespace detail {
struct CancelShared {
  std::mutex mutex;
  bool fired = false;
  bool receiver_alive = true;
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~CancelShared() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace detail

std::pair<CancelSender, CancelReceiver> make_cancel_signal() {
  auto shared = std::make_shared<detail::CancelShared>();
  CancelSender sender;
  CancelReceiver receiver;
  sender.shared_ = shared;
  receiver.shared_ = std::move(shared);
  return {std::move(sender), std::move(receiver)};
}

bool CancelSender::fire() {
  // Moving the block out spends the sender, so a second call finds null and returns false.
  auto shared = std::move(shared_);
  if (!shared) return false;
  std::lock_guard lock(shared->mutex);
  if (shared->fired) return false;
  shared->fired = true;
  std::uint64_t one = 1;
  (void)!::write(shared->fd, &one, sizeof one);
  // Read under the lock the receiver's destructor takes, so a receiver dropped earlier gives false
  // although the signal was still recorded.
  return shared->receiver_alive;
}

CancelReceiver& CancelReceiver::operator=(CancelReceiver&& other) noexcept {
  if (this != &other) {
    this->~CancelReceiver();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

CancelReceiver::~CancelReceiver() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->receiver_alive = false;
}

bool CancelReceiver::fired() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mutex);
  return shared_->fired;
}

int CancelReceiver::fd() const { return shared_ ? shared_->fd : -1; }

}  // namespace torvane
