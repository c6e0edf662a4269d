// render_markdown on the shapes of text that cost cmark-gfm the square of their size, which the
// parse budgets keep linear: two of table-like text for the tables extension, "x|y\n|-|\n"
// repeated (delimiter-like lines under one growing paragraph) and one row of many cells over a
// delimiter row of as many; one of image openers that every link walks, "![[]()" repeated; and
// raw HTML openers that each scan the rest of their paragraph for an end that is not there.
// Each size doubles up to 1 MB; the figure is the best of a few runs, the factor is the time
// over the time at half the size (linear is 2). Beside it, the cmark-gfm command line on the
// same file with and without the tables extension, a separate process each time (so a few
// milliseconds of start-up), left out once it has taken longer than a few seconds. Times are
// processor time (ours: the thread's; the peer's: its processes'), which other work on a
// shared machine sways less than the clock on the wall. The allocator is set as the program sets
// it at start-up.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "lib/markdown/render.h"
#include "platform/memory/freed_memory.h"

namespace {

double thread_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double children_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double best_render(const std::string& text) {
  double best = 1e9;
  double spent = 0;
  // The best of several runs: other work on the machine only ever adds time.
  for (int run = 0; run < 100 && (run < 5 || spent < 0.3); ++run) {
    const double start = thread_seconds();
    const auto html = torvane::render_markdown(text);
    const double took = thread_seconds() - start;
    if (html.view().empty()) std::fprintf(stderr, "empty HTML\n");
    best = std::min(best, took);
    spent += took;
  }
  return best;
}

// Seconds, or a negative value when the command line failed or passed its time limit.
double peer(const std::string& path, bool tables, int limit_seconds) {
  const std::string command = "timeout " + std::to_string(limit_seconds) +
                              " cmark-gfm --unsafe --table-prefer-style-attributes " +
                              (tables ? "-e table " : "") + "-e strikethrough -e tasklist -e footnotes '" + path +
                              "' > /dev/null 2>&1";
  const double start = children_seconds();
  const int status = std::system(command.c_str());
  const double took = children_seconds() - start;
  return status == 0 ? took : -1;
}

std::string repeated(const std::string& piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() + piece.size() <= bytes) out += piece;
  return out;
}

std::string delimiter_lines(std::size_t bytes) { return repeated("x|y\n|-|\n", bytes); }

std::string image_openers(std::size_t bytes) { return repeated("![[]()", bytes); }

std::string one_wide_row(std::size_t bytes) {
  const std::size_t cells = bytes / 4;
  return repeated("a|", 2 * cells) + "\n" + repeated("-|", 2 * cells);
}

void family(const char* name, const std::function<std::string(std::size_t)>& make) {
  const std::string path = "/tmp/torvane-markdown-budgets-bench-" + std::to_string(::getpid()) + ".md";
  std::printf("\n%s\n%10s %12s %8s %16s %8s %16s\n", name, "bytes", "ours (ms)", "factor", "cmark-gfm -e table",
              "ours/it", "cmark-gfm no table");
  double previous = 0;
  double worst = 0;
  double at_16k = 0;
  bool peer_with_tables = true;
  bool peer_without_tables = true;
  for (std::size_t bytes = 1024; bytes <= (1u << 20); bytes *= 2) {
    const std::string text = make(bytes);
    std::ofstream(path, std::ios::binary) << text;
    const double ours = best_render(text);
    char with[32] = "-", ratio[32] = "-", without[32] = "-", factor[32] = "-";
    if (previous > 0) {
      std::snprintf(factor, sizeof factor, "x%.2f", ours / previous);
      worst = std::max(worst, ours / previous);
    }
    // A peer is left out once it has taken longer than two seconds.
    auto run_peer = [&](bool tables, bool& still, char* figure) {
      if (!still) return -1.0;
      const double t = peer(path, tables, 5);
      if (t < 0 || t > 2) still = false;
      if (t < 0) {
        std::snprintf(figure, 32, "> 5 s");
      } else {
        std::snprintf(figure, 32, "%.1f", t * 1e3);
      }
      return t;
    };
    if (const double t = run_peer(true, peer_with_tables, with); t > 0) std::snprintf(ratio, sizeof ratio, "%.3f", ours / t);
    run_peer(false, peer_without_tables, without);
    std::printf("%10zu %12.3f %8s %16s %8s %16s\n", text.size(), ours * 1e3, factor, with, ratio, without);
    std::fflush(stdout);
    if (bytes == (16u << 10)) at_16k = ours;
    previous = ours;
  }
  // Over six doublings, which a slow moment of the machine sways less than one step.
  std::printf("worst factor per doubling: x%.2f; from 16 KB to 1 MB: x%.2f per doubling (goal: at most x2.2)\n", worst,
              std::pow(previous / at_16k, 1.0 / 6));
  std::remove(path.c_str());
}

}  // namespace

int main() {
  // The allocator as the program sets it at start-up: freed heap is reused, not faulted in
  // again for each render.
  torvane::keep_freed_memory_for_reuse();
  family("\"x|y\\n|-|\\n\" repeated", delimiter_lines);
  family("\"a|\" * n, LF, \"-|\" * n", one_wide_row);
  family("\"![[]()\" repeated", image_openers);
  // No opener at all, as many inline nodes as the raw HTML families below: their reference.
  family("\"a & b \" repeated (reference)", [](std::size_t bytes) { return repeated("a & b ", bytes); });
  // Raw HTML openers that find no end in their paragraph, each scanned to its end.
  family("\"a <? \" repeated", [](std::size_t bytes) { return repeated("a <? ", bytes); });
  family("\"a <![CDATA[ \" repeated", [](std::size_t bytes) { return repeated("a <![CDATA[ ", bytes); });
  family("\"a <!A \" repeated", [](std::size_t bytes) { return repeated("a <!A ", bytes); });
  family("\"a <? ?\?> \" repeated (\"?\?>\" ends no instruction)", [](std::size_t bytes) { return repeated("a <? ?\?> ", bytes); });
  // Openers that may continue a paragraph after markers, read as text past the budget.
  family("\"x\\n\" then \"2) <? y\\n\" repeated", [](std::size_t bytes) { return "x\n" + repeated("2) <? y\n", bytes); });
  return 0;
}
