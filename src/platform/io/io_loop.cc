#include "platform/io/io_loop.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace torvane {
namespace asio = boost::asio;

namespace {

// What the loop keeps of a watch or a timer. The call lock is held while its handler runs, so
// that a drop from another thread waits for a running call and then releases the handler.
struct LoopEntry {
  virtual ~LoopEntry() = default;
  // Loop thread only, or once the thread has ended: closes the descriptor or the timer.
  virtual void close() = 0;
  // Under the call lock: the handler or job, taken out so that it is destroyed outside it.
  virtual std::move_only_function<void()> take_handler() = 0;

  // Held weakly: a watch or timer may outlive its loop, which has released its handler then.
  std::weak_ptr<IoLoop::Context> owner;
  std::mutex call;
  bool dropped = false;     // under `call`
  bool in_handler = false;  // loop thread only

  // Under the call lock: marks the entry dropped and gives its handler, to be destroyed once the
  // lock is let go; nothing when it was dropped already.
  std::move_only_function<void()> mark_dropped() {
    if (dropped) return {};
    dropped = true;
    return take_handler();
  }
};

void report_failure(const char* what) { std::fprintf(stderr, "torvane: an I/O loop handler failed: %s\n", what); }

// Loop thread, under the entry's call lock: runs its handler, reporting what it throws, which
// then answers `failed`.
template <class Handler, class Answer>
Answer run_guarded(LoopEntry& entry, Handler& handler, Answer failed) {
  entry.in_handler = true;
  Answer answer = failed;
  try {
    answer = handler();
  } catch (const std::exception& failure) {
    report_failure(failure.what());
  } catch (...) {
    report_failure("unknown exception");
  }
  entry.in_handler = false;
  return answer;
}

}  // namespace

struct IoLoop::Context {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::atomic<std::thread::id> loop_thread{};

  mutable std::mutex mutex;
  bool stopped = false;                           // under `mutex`
  std::set<std::shared_ptr<LoopEntry>> entries;  // under `mutex`

  bool on_loop() const { return std::this_thread::get_id() == loop_thread.load(); }

  // False once the loop has stopped; the job is then dropped here.
  bool post(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex);
    if (stopped) return false;
    // asio wants a copyable handler; the job is shared by the one copy that runs.
    asio::post(io, [held = std::make_shared<std::move_only_function<void()>>(std::move(job))] { (*held)(); });
    return true;
  }

  // Loop thread: the entry is closed and forgotten.
  void retire(const std::shared_ptr<LoopEntry>& entry) {
    entry->close();
    std::lock_guard lock(mutex);
    entries.erase(entry);
  }

  // Loop thread, at the end of a call that holds `lock`, when the handler ended its entry or
  // its entry was dropped from within it: the handler goes once the lock is let go, and the
  // entry is retired.
  void end_call(const std::shared_ptr<LoopEntry>& entry, std::unique_lock<std::mutex>& lock) {
    entry->dropped = true;
    std::move_only_function<void()> handler = entry->take_handler();
    lock.unlock();
    handler = nullptr;
    retire(entry);
  }

  // Any thread. Afterwards the handler does not run again and is released (by the running call
  // itself when this is called from within it); the entry is closed on the loop.
  void drop(const std::shared_ptr<LoopEntry>& entry) {
    if (on_loop() && entry->in_handler) {
      entry->dropped = true;  // the call holds the lock and finishes the drop when it returns
      return;
    }
    std::move_only_function<void()> handler;
    {
      std::lock_guard lock(entry->call);
      if (entry->dropped) return;
      handler = entry->mark_dropped();
    }
    handler = nullptr;
    // A stopped loop closes what it still holds itself.
    (void)post([this, entry] { retire(entry); });
  }

  Result<void> add(const std::shared_ptr<LoopEntry>& entry, std::move_only_function<void()> start) {
    {
      std::lock_guard lock(mutex);
      if (stopped) return fail("the I/O loop has stopped");
      entries.insert(entry);
    }
    if (!post(std::move(start))) return fail("the I/O loop has stopped");
    return {};
  }
};

struct FdWatch::Entry final : LoopEntry {
  Entry(IoLoop::Context& context, UniqueFd fd, std::move_only_function<WatchNext()> ready)
      : context(context), pending(std::move(fd)), ready(std::move(ready)) {}

  void close() override {
    if (descriptor) {
      boost::system::error_code ignored;
      descriptor->close(ignored);
      descriptor.reset();
    }
    pending.reset();
  }
  std::move_only_function<void()> take_handler() override {
    return [held = std::move(ready)]() mutable { held = nullptr; };
  }

  // Loop thread: the descriptor joins the reactor and the first wait starts.
  static void start(const std::shared_ptr<Entry>& self) {
    {
      std::lock_guard lock(self->call);
      if (self->dropped) return;
    }
    boost::system::error_code error;
    self->descriptor.emplace(self->context.io);
    self->descriptor->assign(self->pending.get(), error);
    if (error) {
      // A descriptor the reactor refuses gets one call, whose read tells the handler why.
      serve(self, error);
      return;
    }
    self->pending.release();
    arm(self);
  }

  static void arm(const std::shared_ptr<Entry>& self) {
    self->descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                                 [self](const boost::system::error_code& error) {
                                   if (error != asio::error::operation_aborted) serve(self, error);
                                 });
  }

  static void serve(const std::shared_ptr<Entry>& self, const boost::system::error_code& error) {
    std::unique_lock lock(self->call);
    if (self->dropped || !self->ready) return;
    self->paused = false;
    WatchNext next = run_guarded(*self, self->ready, WatchNext::End);
    if (error || !self->descriptor || !self->descriptor->is_open()) next = WatchNext::End;
    if (self->dropped || next == WatchNext::End) {
      self->context.end_call(self, lock);
      return;
    }
    switch (next) {
      case WatchNext::Again:
        arm(self);
        break;
      case WatchNext::More:
        asio::post(self->context.io, [self] { serve(self, {}); });
        break;
      case WatchNext::Pause:
        self->paused = true;
        break;
      case WatchNext::End:
        break;
    }
  }

  IoLoop::Context& context;
  UniqueFd pending;  // until the descriptor holds it
  std::optional<asio::posix::stream_descriptor> descriptor;  // loop thread only
  std::move_only_function<WatchNext()> ready;                 // under `call`
  bool paused = false;                                        // loop thread only
};

struct LoopTimer::Entry final : LoopEntry {
  Entry(IoLoop::Context& context, std::move_only_function<TimerNext()> job)
      : context(context), timer(std::in_place, context.io), job(std::move(job)) {}

  // Gone before the loop's context is, like a watch's descriptor.
  void close() override { timer.reset(); }
  std::move_only_function<void()> take_handler() override {
    return [held = std::move(job)]() mutable { held = nullptr; };
  }

  // Loop thread: (re)starts the wait; a pending one ends aborted.
  static void wait(const std::shared_ptr<Entry>& self, std::chrono::milliseconds delay) {
    if (!self->timer) return;
    self->timer->expires_after(delay);
    self->timer->async_wait([self](const boost::system::error_code& error) {
      if (!error) fire(self);
    });
  }

  static void fire(const std::shared_ptr<Entry>& self) {
    std::unique_lock lock(self->call);
    if (self->dropped || !self->job) return;
    const TimerNext next = run_guarded(*self, self->job, TimerNext());
    if (self->dropped) {
      self->context.end_call(self, lock);
      return;
    }
    if (next) wait(self, *next);
  }

  IoLoop::Context& context;
  std::optional<asio::steady_timer> timer;  // loop thread only
  std::move_only_function<TimerNext()> job;  // under `call`
};

FdWatch::~FdWatch() {
  if (auto context = entry_->owner.lock()) context->drop(entry_);
}

void FdWatch::resume() { resumer()(); }

std::function<void()> FdWatch::resumer() const {
  return [entry = entry_] {
    auto context = entry->owner.lock();
    if (!context) return;
    // A stopped loop serves nothing more: there is nothing left to resume.
    (void)context->post([entry] {
      if (entry->paused && entry->descriptor) Entry::serve(entry, {});
    });
  };
}

LoopTimer::~LoopTimer() {
  if (auto context = entry_->owner.lock()) context->drop(entry_);
}

void LoopTimer::arm(std::chrono::milliseconds delay) {
  auto context = entry_->owner.lock();
  // A stopped loop fires no timer: the arm is dropped with it.
  if (context) (void)context->post([entry = entry_, delay] {
    {
      std::lock_guard lock(entry->call);
      if (entry->dropped) return;
    }
    Entry::wait(entry, delay);
  });
}

IoLoop::IoLoop() : context_(std::make_shared<Context>()) {
  auto started = thread_.start([context = context_](std::stop_token stop) {
    context->loop_thread.store(std::this_thread::get_id());
    // The stop ends the run where it waits, with what is still pending released by stop().
    std::stop_callback end_run(stop, [&io = context->io] { io.stop(); });
    for (;;) {
      try {
        context->io.run();
        return;
      } catch (const std::exception& failure) {
        report_failure(failure.what());
      }
    }
  });
  if (!started) {
    // As a thread that cannot start: whoever starts the loop (start-up) ends with the message.
    throw std::system_error(started.error().os_code, std::generic_category(), "the I/O loop did not start");
  }
}

IoLoop::~IoLoop() { stop(); }

void IoLoop::stop() {
  {
    std::lock_guard lock(context_->mutex);
    if (context_->stopped && context_->entries.empty()) return;
    context_->stopped = true;
  }
  context_->work.reset();
  thread_.stop();
  if (thread_.running() > 0) return;  // a handler that does not return keeps what it holds
  std::set<std::shared_ptr<LoopEntry>> entries;
  {
    std::lock_guard lock(context_->mutex);
    entries.swap(context_->entries);
  }
  for (const auto& entry : entries) {
    std::move_only_function<void()> handler;
    {
      std::lock_guard lock(entry->call);
      handler = entry->mark_dropped();
    }
    handler = nullptr;
    entry->close();
  }
}

std::size_t IoLoop::live() const {
  std::lock_guard lock(context_->mutex);
  return context_->entries.size();
}

Result<std::unique_ptr<FdWatch>> IoLoop::watch_readable(UniqueFd fd, std::move_only_function<WatchNext()> ready) {
  auto entry = std::make_shared<FdWatch::Entry>(*context_, std::move(fd), std::move(ready));
  entry->owner = context_;
  TV_TRY(context_->add(entry, [entry] { FdWatch::Entry::start(entry); }));
  return std::make_unique<FdWatch>(std::move(entry));
}

Result<std::unique_ptr<LoopTimer>> IoLoop::timer(std::move_only_function<TimerNext()> job) {
  auto entry = std::make_shared<LoopTimer::Entry>(*context_, std::move(job));
  entry->owner = context_;
  TV_TRY(context_->add(entry, [] {}));
  return std::make_unique<LoopTimer>(std::move(entry));
}

}  // namespace torvane
