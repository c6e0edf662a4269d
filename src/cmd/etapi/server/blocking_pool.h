// The agent server's blocking pool: store work never runs on the I/O threads. Unlike a plain
// asio::thread_pool it tells its caller when it refuses work, so a request answers the 500 of
// blocking failure instead of hanging once the pool is shut down.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "lib/runtime.h"

namespace torvane::etapi {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 64);
  ~BlockingPool();  // waits for the work that was taken

  // False once the pool is shut down (or when it cannot start a thread while none is free).
  bool submit(std::function<void()> job);
  // From here on every submission is refused; work already taken still runs.
  void shut_down();

 private:
  std::mutex mutex_;
  bool shut_down_ = false;
  std::unique_ptr<ElasticPool> pool_;
};

// Runs `job` on the pool and resumes the awaiting coroutine on its own executor with the
// result; none when the pool refused the job or the job threw. The coroutine's executor is kept
// busy meanwhile, so the server's run does not end under a running job.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking(BlockingPool& pool, F job) {
  using T = std::invoke_result_t<F&>;
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<T>)>(
      [&pool, executor](auto handler, F job) {
        using Handler = decltype(handler);
        auto shared = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto tracked = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        auto shared_job = std::make_shared<F>(std::move(job));
        bool taken = pool.submit([shared, tracked, shared_job] {
          std::optional<T> result;
          try {
            result.emplace((*shared_job)());
          } catch (...) {
            result.reset();
          }
          asio::post(tracked, [shared, result = std::move(result)]() mutable {
            auto h = std::move(**shared);
            std::move(h)(std::move(result));
          });
        });
        if (!taken) {
          asio::post(executor, [shared]() mutable {
            auto h = std::move(**shared);
            std::move(h)(std::optional<T>{});
          });
        }
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace torvane::etapi
