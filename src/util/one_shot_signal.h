// A one-shot signal without payload, for stops, cancels and wakes. The sender is move-only; the
// receivers are copies of one another. Firing is seen three ways: a cheap check, a bounded wait
// (or a callback), and a descriptor that polls readable from the firing on (it is never drained).
// Whether dropping the sender unfired fires it is chosen when the signal is made: a lost sender
// of a stop must not leave a server running unseen, while a lost sender of a cancel must not
// cancel the run it was for.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace torvane {

enum class OnDrop { Fires, Silent };

namespace detail {
struct SignalShared;
}

class SignalReceiver {
 public:
  // A receiver of no signal: never fired, no descriptor, its waits return at once.
  SignalReceiver() = default;
  SignalReceiver(const SignalReceiver& other);
  SignalReceiver(SignalReceiver&& other) noexcept = default;
  SignalReceiver& operator=(const SignalReceiver& other);
  SignalReceiver& operator=(SignalReceiver&& other) noexcept;
  ~SignalReceiver();

  bool fired() const;
  // Readable once fired; -1 for a receiver of no signal, or when the system had no descriptor
  // to give (the other ways still see the firing).
  int fd() const;
  // True when fired within the time.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // Runs `callback` once when fired: at once (on this thread) when fired already or of no
  // signal, otherwise on the thread that fires or drops the sender.
  void on_fire(std::function<void()> callback) const;

 private:
  friend std::pair<class SignalSender, SignalReceiver> make_signal(OnDrop);
  explicit SignalReceiver(std::shared_ptr<detail::SignalShared> shared);
  void let_go();
  std::shared_ptr<detail::SignalShared> shared_;
};

class SignalSender {
 public:
  SignalSender() = default;
  SignalSender(SignalSender&& other) noexcept = default;
  // The sender replaced is dropped: it fires or not by its own rule.
  SignalSender& operator=(SignalSender&& other) noexcept;
  SignalSender(const SignalSender&) = delete;
  SignalSender& operator=(const SignalSender&) = delete;
  ~SignalSender() { drop(); }

  // True when this call fired the signal while some receiver was still held; a later call, or
  // one on a sender moved from, fires nothing.
  bool fire();

 private:
  friend std::pair<SignalSender, SignalReceiver> make_signal(OnDrop);
  SignalSender(std::shared_ptr<detail::SignalShared> shared, OnDrop rule) : shared_(std::move(shared)), rule_(rule) {}
  void drop() noexcept;
  std::shared_ptr<detail::SignalShared> shared_;
  OnDrop rule_ = OnDrop::Silent;
};

std::pair<SignalSender, SignalReceiver> make_signal(OnDrop rule);

}  // namespace torvane
