// The searches beside ripgrep, which runs the same kind of engine.
// Times are CPU milliseconds, best of a few runs.
//   1. Patterns that send a backtracking engine into exponential time, over texts of 1 MB and
//      10 MB: our walker's time per MB beside `rg --count-matches` on the same text as a file.
//      Linear matching shows as a per-MB time that stays put from 1 MB to 10 MB.
//   2. search_tabs over 5,000 stored notes (about 13 MB), warm, for a literal and for a regular
//      expression, beside `rg -F -c` and `rg -c` over the same tab files.
//   3. search_tabs over 100,000 stored notes (about 100 MB) in wall time, the first search of
//      the process and the ones after it, beside `rg -j2` over the same files, for a word found
//      in few notes and one found in none.
//   build/bench/search_bench [runs] [notes of table 3]
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/search/search_pattern.h"
#include "cmd/find/tab_search.h"
#include "cmd/notes/notes_state.h"
#include "lib/access/path_grants.h"
#include "util/json_write.h"

namespace {

using namespace torvane;
namespace fs = std::filesystem;

// CPU time (user and system, all threads) rather than wall time: the machines this runs on are
// shared, and a busy neighbour stretches wall time far more than the work done.
double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double children_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double best_of(int runs, const std::function<void()>& run) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const double start = cpu_ms();
    run();
    best = std::min(best, cpu_ms() - start);
  }
  return best;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs a shell command with its output thrown away; the CPU time it took.
double run_quietly(const std::string& command) {
  const double start = children_cpu_ms();
  const int status = std::system((command + " > /dev/null 2>&1").c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {  // rg: 1 is "no match"
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return children_cpu_ms() - start;
}

double best_run(int runs, const std::string& command) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, run_quietly(command));
  return best;
}

std::string read_command(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string repeat_to(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

struct Case {
  std::string pattern;
  std::function<std::string(std::size_t)> text;  // a text of about this many bytes, no line feeds
};

std::vector<Case> catastrophic_cases() {
  auto words_then_bang = [](std::size_t n) { return repeat_to("word ", n - 1) + "!"; };
  auto as_then_b = [](std::size_t n) { return std::string(n - 1, 'a') + "b"; };
  auto xs = [](std::size_t n) { return std::string(n, 'x'); };
  return {
      {R"(^(\w+\s?)*$)", words_then_bang},
      {"(?:a?){30}a{30}", [](std::size_t n) { return std::string(n, 'a'); }},
      {"(a+)+$", as_then_b},
      {"(a|b)+", [](std::size_t n) { return repeat_to("ab", n); }},
      {"(.)*", xs},
      {"(x+x+)+y", xs},
      {R"((\w+\s?)*$)", words_then_bang},
      {"(.*a){20}", [](std::size_t n) { return repeat_to(std::string(999, 'x') + "a", n); }},
      {"(a|aa)+$", as_then_b},
      {"(a|a?)+b", [](std::size_t n) { return std::string(n, 'a'); }},
      {R"(([a-z]+\d*)*=)", [](std::size_t n) { return repeat_to("key1value", n); }},
  };
}

std::size_t walk_all(const SearchRegex& regex, const std::string& text) {
  MatchWalker walker(regex);
  if (!walker.reset(text)) return 0;
  std::size_t count = 0;
  while (auto match = walker.next()) count += match->end > match->start;
  return count;
}

// rg's share of one file: the same file named once and then nine times, one thread, the
// difference over eight, so that its start-up drops out.
double rg_per_file(int runs, const std::string& command, const fs::path& file) {
  const std::string once = command + " " + file.string();
  std::string nine = command;
  for (int i = 0; i < 9; ++i) nine += " " + file.string();
  const double one = best_run(runs, once);
  const double all = best_run(runs, nine);
  return std::max(0.01, (all - one) / 8);
}

void engine_table(int runs, const fs::path& dir) {
  fmt::print("1. catastrophic patterns, one thread (CPU ms per MB)\n");
  fmt::print("{:<18} {:>6} {:>10} {:>10} {:>7} {:>9}\n", "pattern", "MB", "ours", "rg", "ratio", "matches");
  for (const Case& c : catastrophic_cases()) {
    auto regex = build_search_regex(SearchOptions{c.pattern, true, false, true});
    if (!regex) {
      fmt::print("{:<18} error: {}\n", c.pattern, regex.error().message);
      continue;
    }
    for (std::size_t mb : {1, 10}) {
      const std::string text = c.text(mb * 1'000'000);
      const fs::path file = dir / "text.txt";
      std::ofstream(file, std::ios::binary) << text;
      std::size_t ours_count = 0;
      const double ours = best_of(runs, [&] { ours_count = walk_all(*regex, text); });
      const std::string rg = "rg --no-config -j1 --count-matches -e " + quoted(c.pattern);
      const double theirs = rg_per_file(runs, rg, file);
      const std::string rg_count = read_command(rg + " " + file.string());
      fmt::print("{:<18} {:>6} {:>10.2f} {:>10.2f} {:>6.2f}x {:>9} (rg {})\n", c.pattern, mb, ours / mb,
                 theirs / mb, ours / theirs, ours_count, rg_count.empty() ? "0" : rg_count);
    }
  }
}

// 5,000 notes of about 2,600 bytes each, a few lines of which hold the word "needle".
void write_tabs(const fs::path& tabs) {
  fs::create_directories(tabs);
  std::mt19937 random(7);
  const std::vector<std::string> words = {"alpha", "beta",  "gamma", "delta",          "notes", "search",
                                          "tab",   "text",  "line",  "caf\xC3\xA9", "\xC3\xBC" "ber"};
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (int i = 0; i < 5000; ++i) {
    std::string content;
    while (content.size() < 2600) {
      const std::size_t count = 4 + pick(11);
      for (std::size_t w = 0; w < count; ++w) content += (w ? " " : "") + words[pick(words.size())];
      if (pick(50) == 0) content += " needle" + std::to_string(pick(100));
      content += '\n';
    }
    std::string file = "{\"id\":";
    json::append_json_string(file, fmt::format("tab{}", i));
    file += ",\"title\":\"Note\",\"content\":";
    json::append_json_string(file, content);
    file += '}';
    std::ofstream(tabs / fmt::format("tab{}.json", i), std::ios::binary) << file;
  }
}

void tab_table(int runs, const fs::path& dir) {
  ::setenv("APPDATA", dir.c_str(), 1);
  const fs::path tabs = dir / "torvane" / "tabs";
  write_tabs(tabs);
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(tabs)) bytes += entry.file_size();
  std::vector<TabSearchInput> inputs;
  for (int i = 0; i < 5000; ++i) inputs.push_back(TabSearchInput{fmt::format("tab{}", i), std::nullopt, std::nullopt});

  const fs::path empty = dir / "empty.txt";
  std::ofstream(empty).close();
  const double rg_start = best_run(runs, "rg --no-config -c -e zzz " + empty.string());
  fmt::print("\n2. search_tabs over 5,000 stored notes ({:.1f} MB), warm, 4 threads each "
             "(rg -j4, its start-up of {:.1f} ms taken off)\n",
             bytes / 1e6, rg_start);
  fmt::print("{:<22} {:>10} {:>10} {:>7} {:>6}\n", "query", "ours CPU ms", "rg CPU ms", "ratio", "tabs");
  struct Query {
    std::string text;
    bool regex;
    bool whole_word;
    bool ignore_case = false;
  };
  std::uint64_t gen = 0;
  Runtime runtime;
  FindState find;
  const DataFolder data(dir / "torvane");
  PathGate gate(data, HomeFolder::from_environment());
  NotesLock notes(data);
  const TabSources sources{gate, notes};
  for (const Query& q : {Query{"needle", false, false}, Query{"needle", false, false, true}, Query{"caf\xC3\xA9", false, true},
                         Query{R"(needle\d+)", true, false}, Query{R"(caf\w+ \w+ber)", true, false}}) {
    const SearchOptions options{q.text, !q.ignore_case, q.whole_word, q.regex};
    std::size_t found = 0;
    auto search = [&] { found = search_tabs(runtime, find, sources, ++gen, options, inputs)->tabs.size(); };
    search();  // warms the page cache
    const double ours = best_of(runs, search);
    const std::string rg =
        std::string("rg --no-config -j4 -c ") + (q.regex ? "" : "-F ") + (q.whole_word ? "-w " : "") + (q.ignore_case ? "-i " : "") + "-e " + quoted(q.text) +
        " " + tabs.string();
    run_quietly(rg);
    const double theirs = std::max(0.01, best_run(runs, rg) - rg_start);
    fmt::print("{:<22} {:>10.2f} {:>10.2f} {:>6.2f}x {:>6}\n",
               std::string(q.regex ? "" : "-F ") + (q.whole_word ? "-w " : "") + (q.ignore_case ? "-i " : "") + q.text, ours, theirs,
               ours / theirs, found);
  }
}

double wall_ms(const std::function<void()>& run) {
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  run();
  clock_gettime(CLOCK_MONOTONIC, &end);
  return (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
}

double best_wall(int runs, const std::function<void()>& run) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, wall_ms(run));
  return best;
}

void many_tabs_table(int runs, const fs::path& dir, int count) {
  ::setenv("APPDATA", dir.c_str(), 1);
  const fs::path tabs = dir / "torvane" / "tabs";
  fs::remove_all(tabs);
  fs::create_directories(tabs);
  std::mt19937 random(11);
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "notes", "search", "tab", "text", "line"};
  std::vector<TabSearchInput> inputs;
  std::uintmax_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    std::string content;
    while (content.size() < 1000) {
      for (int w = 0; w < 10; ++w) content += (w ? " " : "") + words[random() % words.size()];
      if (random() % 400 == 0) content += " needle";
      content += '\n';
    }
    std::string file = "{\"id\":";
    json::append_json_string(file, fmt::format("tab{}", i));
    file += ",\"title\":\"Note\",\"content\":";
    json::append_json_string(file, content);
    file += '}';
    bytes += file.size();
    std::ofstream(tabs / fmt::format("tab{}.json", i), std::ios::binary) << file;
    inputs.push_back(TabSearchInput{fmt::format("tab{}", i), std::nullopt, std::nullopt});
  }
  // The notes' stamps are trusted once they are a second old.
  ::sleep(2);
  fmt::print("\n3. search_tabs over {} stored notes ({:.1f} MB), wall ms, beside rg -j2 over the same files\n",
             count, bytes / 1e6);
  fmt::print("{:<14} {:>12} {:>12} {:>10} {:>7} {:>6}\n", "query", "first search", "later ones", "rg -j2", "ratio",
             "tabs");
  std::uint64_t gen = 0;
  Runtime runtime;
  FindState find;
  const DataFolder data(dir / "torvane");
  PathGate gate(data, HomeFolder::from_environment());
  NotesLock notes(data);
  const TabSources sources{gate, notes};
  bool first = true;
  for (const std::string query : {"needle", "zqxjv"}) {
    const SearchOptions options{query, true, false, false};
    std::size_t found = 0;
    auto search = [&] { found = search_tabs(runtime, find, sources, ++gen, options, inputs)->tabs.size(); };
    const double cold = wall_ms(search);
    const double warm = best_wall(runs, search);
    const std::string rg = "rg --no-config -j2 -c -F -e " + quoted(query) + " " + tabs.string() + " > /dev/null";
    auto run_rg = [&] {
      const int status = std::system(rg.c_str());  // 1 is "no match"
      if (status == -1) std::exit(1);
    };
    run_rg();
    const double theirs = best_wall(runs, run_rg);
    fmt::print("{:<14} {:>12} {:>12.1f} {:>10.1f} {:>6.2f}x {:>6}\n", query,
               first ? fmt::format("{:.1f}", cold) : std::string("-"), warm, theirs, warm / theirs, found);
    first = false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (read_command("rg --version").empty()) {
    std::fprintf(stderr, "rg (ripgrep) is not installed\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("search-bench-{}", ::getpid());
  fs::create_directories(dir);
  engine_table(runs, dir);
  tab_table(runs, dir);
  many_tabs_table(runs, dir, argc > 2 ? std::max(1, std::atoi(argv[2])) : 100'000);
  fs::remove_all(dir);
  return 0;
}
