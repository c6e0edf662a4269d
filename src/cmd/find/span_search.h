// Searching texts the page holds: every match of the search in each segment as a span counted
// in UTF-16 units, with the replacement it would get.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/search/search_pattern.h"
#include "util/error.h"

namespace torvane {

inline constexpr std::uint64_t kDefaultSpanLimit = 10'000;
inline constexpr std::uint64_t kMaxSpanLimit = 50'000;

struct TextSpan {
  std::uint64_t seg = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::string> replacement;
  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

struct SpanSearchResult {
  std::vector<TextSpan> spans;
  bool truncated = false;
};
std::string reply_json(const SpanSearchResult& result);

// None means 10,000; 0 counts as 1 and anything above 50,000 as 50,000.
std::uint64_t effective_span_limit(std::optional<std::uint64_t> limit);

Result<SpanSearchResult> find_spans(const std::vector<std::string>& segments, const SearchOptions& options,
                                    const std::optional<std::string>& replacement, std::optional<std::uint64_t> limit);

}  // namespace torvane
