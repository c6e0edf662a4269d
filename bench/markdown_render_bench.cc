// Throughput of render_markdown on a 10 MB Markdown corpus (the GFM text repeated, with
// footnotes, task lists and tables mixed in), beside the cmark-gfm command line rendering the
// same text with the same extensions as a separate process.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "lib/markdown/render.h"

namespace {

// Measures render_markdown called in this process against the cmark-gfm command started anew for
// each iteration. Both take the same corpus, built once on first use, and report bytes per second,
// so the two figures can be set side by side.
constexpr std::size_t kCorpusBytes = 10u << 20;

const std::string& corpus() {
  static const std::string text = [] {
    std::string seed;
    // Without this file the seed is just the mixed-in text below, repeated more often to reach the
    // same size.
    if (gzFile file = gzopen("/usr/share/doc/cmark-gfm/spec.txt.gz", "rb")) {
      char buffer[1 << 16];
      // gzread gives 0 at the end and a negative value on an error; both end the loop.
      for (int n; (n = gzread(file, buffer, sizeof buffer)) > 0;) seed.append(buffer, static_cast<std::size_t>(n));
      gzclose(file);
    }
    seed += "\n\nA note[^n] and [^m].\n\n[^n]: First.\n\n[^m]: Second.\n\n- [x] done\n- [ ] open\n\n"
            "| a | b |\n|:--|--:|\n| 1 | 2 |\n\n~~gone~~\n\n";
    std::string out;
    // The last copy may run past kCorpusBytes by less than one seed, so the extra room avoids a
    // reallocation.
    out.reserve(kCorpusBytes + seed.size());
    while (out.size() < kCorpusBytes) out += seed;
    return out;
  }();
  return text;
}

void BM_RenderMarkdown(benchmark::State& state) {
  const std::string& text = corpus();
  for (auto _ : state) benchmark::DoNotOptimize(torvane::render_markdown(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RenderMarkdown)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CmarkGfmCommandLine(benchmark::State& state) {
  const std::string path = "/tmp/torvane-markdown-bench-" + std::to_string(::getpid()) + ".md";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // command reads it.
  std::ofstream(path, std::ios::binary) << corpus();
  const std::string command =
      "cmark-gfm --unsafe --table-prefer-style-attributes -e table -e strikethrough -e tasklist -e footnotes '" +
      path + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("the cmark-gfm command line failed (package cmark-gfm)");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().size()));
  std::remove(path.c_str());
}
// Wall time, because the rendering happens in a child process whose processor time isn't this
// one's.
BENCHMARK(BM_CmarkGfmCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
