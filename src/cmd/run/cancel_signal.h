// The cancel signal of a run, local or remote: the run waits on the receiver's descriptor.
#pragma once

#include <memory>
#include <utility>

namespace torvane {

// One-shot: dropping the sender unfired cancels nothing. `fire` answers whether
// a run was still waiting on the receiver; the receiver stops waiting when it is dropped.
namespace detail {
struct CancelShared;
}
class CancelReceiver;
class CancelSender {
 public:
  CancelSender() = default;
  bool fire();

 private:
  friend std::pair<CancelSender, CancelReceiver> make_cancel_signal();
  std::shared_ptr<detail::CancelShared> shared_;
};
class CancelReceiver {
 public:
  CancelReceiver() = default;
  CancelReceiver(CancelReceiver&&) noexcept = default;
  CancelReceiver& operator=(CancelReceiver&&) noexcept;
  ~CancelReceiver();
  bool fired() const;
  int fd() const;  // readable once fired

 private:
  friend std::pair<CancelSender, CancelReceiver> make_cancel_signal();
  std::shared_ptr<detail::CancelShared> shared_;
};
std::pair<CancelSender, CancelReceiver> make_cancel_signal();

}  // namespace torvane
