// The blocking pool as route handlers await it: a value, or the reason there is none (the work
// was refused, or threw), which the routes answer as a 500 with that text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "lib/http/blocking_pool.h"

namespace torvane::http {
namespace {

template <class F>
BlockingOutcome<int> await_on_pool(BlockingPool& pool, F job) {
  boost::asio::io_context io;
  BlockingOutcome<int> result = fail("not run");
  bool finished = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        result = co_await run_blocking(pool, std::move(job));
        finished = true;
      },
      boost::asio::detached);
  io.run();  // returns only once the job's completion came back
  EXPECT_TRUE(finished);
  return result;
}

TEST(BlockingPool, RunsOffTheAwaitingThread) {
  BlockingPool pool(4);
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  auto value = await_on_pool(pool, [&] {
    ran_on = std::this_thread::get_id();
    return 42;
  });
  EXPECT_EQ(value, 42);
  EXPECT_NE(ran_on, caller);
}

TEST(BlockingPool, RefusedAndThrowingWorkKeepTheirOwnTexts) {
  BlockingPool pool(4);
  auto threw = await_on_pool(pool, []() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(threw);
  EXPECT_THAT(threw.error().message, ::testing::MatchesRegex("task [0-9]+ panicked with message \"boom\""));
  pool.shut_down();
  EXPECT_FALSE(pool.submit([] {}));
  bool ran = false;
  auto refused = await_on_pool(pool, [&] {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Blocking thread pool is shut down unexpectedly");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace torvane::http
