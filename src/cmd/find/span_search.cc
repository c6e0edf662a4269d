#include "cmd/find/span_search.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/json_write.h"

namespace torvane {

std::string reply_json(const SpanSearchResult& result) {
  std::string out = "{\"spans\":[";
  for (std::size_t i = 0; i < result.spans.size(); ++i) {
    const TextSpan& span = result.spans[i];
    if (i > 0) out += ',';
    out += fmt::format("{{\"seg\":{},\"start\":{},\"end\":{}", span.seg, span.start, span.end);
    if (span.replacement) {
      out += ",\"replacement\":";
      json::append_json_string(out, *span.replacement);
    }
    out += '}';
  }
  out += fmt::format("],\"truncated\":{}}}", result.truncated);
  return out;
}

std::uint64_t effective_span_limit(std::optional<std::uint64_t> limit) {
  return std::clamp<std::uint64_t>(limit.value_or(kDefaultSpanLimit), 1, kMaxSpanLimit);
}

Result<SpanSearchResult> find_spans(const std::vector<std::string>& segments, const SearchOptions& options,
                                    const std::optional<std::string>& replacement, std::optional<std::uint64_t> limit) {
  const std::uint64_t cap = effective_span_limit(limit);
  SpanSearchResult result;
  if (options.query.empty()) return result;
  const SearchRegex regex = TV_TRY(build_search_regex(options));
  MatchWalker walker(regex);
  for (std::size_t seg = 0; seg < segments.size(); ++seg) {
    walker.reset(segments[seg]);
    Utf16Cursor cursor(segments[seg]);
    while (auto match = walker.next()) {
      if (match->start == match->end) continue;
      if (result.spans.size() == cap) {
        result.truncated = true;
        return result;
      }
      TextSpan span{seg, cursor.offset(match->start), cursor.offset(match->end), std::nullopt};
      if (replacement) span.replacement = options.use_regex ? expand_template(*replacement, walker) : *replacement;
      result.spans.push_back(std::move(span));
    }
  }
  return result;
}

}  // namespace torvane
