// How long extract_runnables takes: on a megabyte of ordinary Markdown (the GFM text the
// cmark-gfm package ships), and on the costliest texts the table budget still lets the tables
// extension read (wide rows; delimiter rows under one long paragraph), each followed by a block.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>

#include "cmd/trust/runnables.h"
#include "lib/markdown/parse_budget.h"

namespace {

const std::string kBlock = "\n\n```sh {run=inline}\nls\n```\n";

std::string corpus() {
  std::string seed;
  if (gzFile file = gzopen("/usr/share/doc/cmark-gfm/spec.txt.gz", "rb")) {
    char buffer[1 << 16];
    for (int n; (n = gzread(file, buffer, sizeof buffer)) > 0;) seed.append(buffer, static_cast<std::size_t>(n));
    gzclose(file);
  }
  std::string out;
  while (!seed.empty() && out.size() < (1u << 20)) out += seed;
  return out + kBlock;
}

// Adds `line` while the text stays within the budget.
std::string grown(std::string text, const std::string& line) {
  while (torvane::preview_parse_is_cheap(text + line + kBlock)) text += line;
  return text + kBlock;
}

std::string wide_rows() {
  std::string header = "|", delimiter = "|", row = "|";
  for (int i = 0; i < 700; ++i) header += "a|", delimiter += "-|", row += "1|";
  return grown(header + "\n" + delimiter + "\n", row + "\n");
}

std::string delimiters_under_a_paragraph() { return grown("a|b\n", "|-|\n|-|-|\n"); }

void run(benchmark::State& state, const std::string& text) {
  if (torvane::extract_runnables(text).commands.empty()) state.SkipWithError("the text has no command");
  for (auto _ : state) benchmark::DoNotOptimize(torvane::extract_runnables(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Corpus(benchmark::State& state) { run(state, corpus()); }
void BM_WideRows(benchmark::State& state) { run(state, wide_rows()); }
void BM_DelimitersUnderAParagraph(benchmark::State& state) { run(state, delimiters_under_a_paragraph()); }
BENCHMARK(BM_Corpus)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WideRows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DelimitersUnderAParagraph)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
