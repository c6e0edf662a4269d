// The invariant of every reader that has a writer: a record read from text is written, read
// back equal, and written again to the same bytes.
#pragma once

#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"

template <class Parse, class Write>
void check_round_trip(std::string_view text, Parse parse, Write write) {
  auto first = parse(text);
  if (!first) return;
  const std::string written = write(*first);
  auto second = parse(written);
  FUZZ_ASSERT(second.has_value());
  FUZZ_ASSERT(*second == *first);
  FUZZ_ASSERT(write(*second) == written);
}

// For writers that can fail: a record the reader accepted must always be writable.
template <class Written>
std::string fuzz_written(Written written) {
  FUZZ_ASSERT(written.has_value());
  return *std::move(written);
}
