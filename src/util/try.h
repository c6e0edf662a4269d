// Early return of errors as values, in one line:
//
//   std::string text = TV_TRY(read_text(path));      // the value, or the error returned
//   TV_TRY(write_text(path, text));                   // Result<void> works the same way
//   auto key = TV_TRY_MAP(load_key(), [](Error e) { return e.with_context("Bad key"); });
//
// Each is a GNU statement expression (g++ and clang take it with std::expected): the error of
// the expression leaves the enclosing function as `std::unexpected`, so the function's own
// error type must be constructible from it.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace torvane::detail {

template <class E>
auto try_take(E& result) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<E>::value_type>) {
    return;
  } else {
    return std::move(*result);
  }
}

}  // namespace torvane::detail

#define TV_TRY(expr)                                                 \
  ({                                                                 \
    auto tv_try_result_ = (expr);                                    \
    if (!tv_try_result_) return std::unexpected(std::move(tv_try_result_.error())); \
    ::torvane::detail::try_take(tv_try_result_);                     \
  })

// The same, with the error passed through `adjust` (error -> new error) on the way out.
#define TV_TRY_MAP(expr, adjust)                                     \
  ({                                                                 \
    auto tv_try_result_ = (expr);                                    \
    if (!tv_try_result_) return std::unexpected((adjust)(std::move(tv_try_result_.error()))); \
    ::torvane::detail::try_take(tv_try_result_);                     \
  })
