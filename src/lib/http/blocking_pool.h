// The server's blocking pool: a handler's blocking work never runs on the I/O threads. Unlike a plain
// asio::thread_pool it tells its caller when it refuses work, so a request answers the 500 of
// blocking failure instead of hanging once the pool is shut down.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "core/runtime.h"
#include "lib/http/api_error.h"

namespace torvane::http {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 64, ThreadPriority priority = ThreadPriority::Normal);
  ~BlockingPool();  // waits for the work that was taken

  // False once the pool is shut down (or when it cannot start a thread while none is free).
  bool submit(std::function<void()> job);
  // From here on every submission is refused; work already taken still runs.
  void shut_down();

  // The number a failed job's text names: distinct within this pool, the first is 1.
  std::uint64_t next_task_id() { return task_ids_.fetch_add(1); }

 private:
  std::atomic<std::uint64_t> task_ids_{1};
  std::mutex mutex_;
  bool shut_down_ = false;
  std::unique_ptr<ElasticPool> pool_;
};

// What a job on the pool gives: its value, or why there is none. A refused job (the pool is
// shut down) and a job that threw keep their own texts.
template <class T>
using BlockingOutcome = Result<T>;

namespace detail {

template <class F>
boost::asio::awaitable<BlockingOutcome<std::invoke_result_t<F&>>> run_blocking_shared(BlockingPool& pool,
                                                                                     std::shared_ptr<F> job) {
  using T = std::invoke_result_t<F&>;
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  auto result = std::make_shared<std::optional<BlockingOutcome<T>>>();
  // The pool thread hands its reference to the timer back with the post: the timer must be
  // destroyed on the executor that waits on it, never on the pool thread.
  const bool taken = pool.submit([&pool, executor, done, result, job]() mutable {
    try {
      result->emplace((*job)());
    } catch (...) {
      result->emplace(fail(task_failure_text(pool.next_task_id(), std::current_exception())));
    }
    asio::post(executor, [done = std::move(done)] { done->cancel(); });
  });
  if (!taken) co_return fail(std::string(kBlockingFailureText));
  // The job cancels the wait when done: its "aborted" is the expected end, not a failure.
  (void)co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(**result);
}

}  // namespace detail

// Runs `job` (returning a value) on the pool and resumes the awaiting coroutine on its own
// executor with the outcome: the value, or the refusal or the job's own failure. The coroutine
// waits on a timer that the job cancels when done, so the resumption goes through the
// coroutine's own executor and the pending wait keeps the server's run alive under the job.
//
// Not a coroutine itself on purpose: g++ 12 can destroy a temporary passed by value to a
// coroutine inside a co_await expression twice (a lambda's captures then lose a reference), so
// the job is moved into a shared pointer in a plain function first.
template <class F>
boost::asio::awaitable<BlockingOutcome<std::invoke_result_t<F&>>> run_blocking(BlockingPool& pool, F job) {
  return detail::run_blocking_shared(pool, std::make_shared<F>(std::move(job)));
}

}  // namespace torvane::http
