// Wall-clock timing shared by the benchmarks that time in-process calls.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace torvane::bench {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The wall milliseconds `work` takes.
inline double time_ms(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace torvane::bench
