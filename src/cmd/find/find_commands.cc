#include "cmd/find/find_commands.h"

#include "cmd/find/span_search.h"

namespace torvane {
namespace {

struct SpanArgs {
  std::vector<std::string> segments;
  SearchOptions opts;
  std::optional<std::string> replacement;
  std::optional<std::uint64_t> limit;
  static auto fields() {
    return std::tuple{arg("segments", &SpanArgs::segments), arg("opts", &SpanArgs::opts, read_search_options),
                      arg("replacement", &SpanArgs::replacement), arg("limit", &SpanArgs::limit)};
  }
};

}  // namespace

CommandRows find_commands_rows() {
  return {
      // Pure work on the page's own texts, bounded by the span limit: it needs no blocking thread.
      command<SpanArgs>("find_spans", CommandMode::Task,
                        [](Core&, const SpanArgs& a) { return find_spans(a.segments, a.opts, a.replacement, a.limit); }),
  };
}

}  // namespace torvane
