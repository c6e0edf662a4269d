// One entry point per reader of outside bytes. Built with clang's libFuzzer by scripts/fuzz.sh,
// and with the normal compiler into a replay program that ctest runs over the inputs kept in
// fuzz/regressions/<target>/ (every input that once failed stays there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// An invariant that must hold on every accepted input; a breach stops the run like a crash.
#define FUZZ_ASSERT(condition) \
  do {                         \
    if (!(condition)) std::abort(); \
  } while (0)

inline std::string_view fuzz_bytes(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}
