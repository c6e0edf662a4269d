// What the processor offers beyond the x86-64 baseline, asked once. Loops that gain from wider
// vectors are built for them with a target attribute and chosen at run time, so the program
// still runs on any x86-64.
#pragma once

namespace torvane {

inline bool cpu_has_avx2() {
#if defined(__x86_64__)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

}  // namespace torvane
