#include "cmd/find/find_commands.h"

#include "cmd/find/span_search.h"
#include "cmd/find/tab_search.h"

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

struct TabSearchArgs {
  std::uint64_t gen = 0;
  SearchOptions opts;
  std::vector<TabSearchInput> tabs;
  static auto fields() {
    return std::tuple{arg("gen", &TabSearchArgs::gen), arg("opts", &TabSearchArgs::opts, read_search_options),
                      path_arg("tabs", &TabSearchArgs::tabs, read_tab_search_inputs)};
  }
};

}  // namespace

CommandRows find_commands_rows(FindState& state, const TabSources& sources) {
  return {
      // Pure work on the page's own texts, bounded by the span limit: it needs no blocking thread.
      command<SpanArgs>("find_spans", CommandMode::Task,
                        [](Core&, const SpanArgs& a) { return find_spans(a.segments, a.opts, a.replacement, a.limit); }),
      // Runs its own threads and joins them before it replies.
      command<TabSearchArgs>("search_tabs", CommandMode::Task,
                             [&state, sources](Core& core, const TabSearchArgs& a) {
                               return search_tabs(core.runtime, state, sources, a.gen, a.opts, a.tabs);
                             }),
  };
}

}  // namespace torvane
