/*
 * Collects the non-empty matches of a search across a list of segments and writes them as JSON.
 * One compiled pattern and one walker serve all segments, while each segment gets its own cursor,
 * so spans count from its start. The limit applies to the segments together.
 */
#include "cmd/find/span_search.h"

#include <algorithm>

#include "util/json_append.h"

namespace torvane {

std::string reply_json(const SpanSearchResult& result) {
  static const json::OutFields<TextSpan> span_fields{
      .fields = {json::out_field("seg", &TextSpan::seg), json::out_field("start", &TextSpan::start),
                 json::out_field("end", &TextSpan::end),
                 json::out_field("replacement", &TextSpan::replacement, json::WhenNone::Omitted)},
  };
  static const json::OutFields<SpanSearchResult> fields{
      .fields = {json::out_field("spans", &SpanSearchResult::spans, span_fields),
                 json::out_field("truncated", &SpanSearchResult::truncated)},
  };
  return json::record_text(result, fields);
}

std::uint64_t effective_span_limit(std::optional<std::uint64_t> limit) {
  return std::clamp<std::uint64_t>(limit.value_or(kDefaultSpanLimit), 1, kMaxSpanLimit);
}

Result<SpanSearchResult> find_spans(const std::vector<std::string>& segments, const SearchOptions& options,
                                    const std::optional<std::string>& replacement, std::optional<std::uint64_t> limit) {
  const std::uint64_t cap = effective_span_limit(limit);
  SpanSearchResult result;
  // Answered before compiling, as an empty result and not an error.
  if (options.query.empty()) return result;
  const SearchRegex regex = TV_TRY(build_search_regex(options));
  MatchWalker walker(regex);
  for (std::size_t seg = 0; seg < segments.size(); ++seg) {
    TV_TRY(walker.reset(segments[seg]));
    Utf16Cursor cursor(segments[seg]);
    while (auto match = walker.next()) {
      if (match->start == match->end) continue;
      // Tested only once a further match is in hand: with a cap of 2, exactly two matches leave
      // `truncated` false and a third sets it.
      if (result.spans.size() == cap) {
        result.truncated = true;
        return result;
      }
      // Braces evaluate left to right, so the cursor is asked for the start before the end, as it
      // needs.
      TextSpan span{seg, cursor.offset(match->start), cursor.offset(match->end), std::nullopt};
      // Expanded now because the groups belong to the current match; in a literal search "$1"
      // stays as typed.
      if (replacement) span.replacement = options.use_regex ? expand_template(*replacement, walker) : *replacement;
      result.spans.push_back(std::move(span));
    }
  }
  return result;
}

}  // namespace torvane
