// The page's tab save (save_tab, in process, the notes lock held as the command holds it) over
// tabs of growing size, two ways: over the file the last save wrote, which the store knows sound
// and so does not read again ("known"), and over a file changed behind the store's back (its
// mode turned before each save), which is read and parsed to judge it first ("judged", what
// every save did before the store kept the stamp). Beside them a Python peer that replaces the
// same bytes the same way (a temporary file, fsync, rename) without reading the old. Milliseconds
// per save, median of five rounds. The fsync of every save dominates small tabs, so there the
// two ways differ by less than the disk's noise; the reading and parsing saved grows with the tab.
//   build/bench/tab_save_bench [saves per round, default 40]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/notes/notes_state.h"
#include "cmd/notes/session_tab.h"
#include "cmd/notes/tab_commands.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Milliseconds per call of `save`, `saves` times, `before` run ahead of each call untimed.
double per_save_ms(int saves, const std::function<void()>& before, const std::function<void()>& save) {
  std::vector<double> rounds;
  for (int round = 0; round < 5; ++round) {
    double total = 0;
    for (int i = 0; i < saves; ++i) {
      before();
      const auto start = Clock::now();
      save();
      total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    rounds.push_back(total / saves);
  }
  return median(rounds);
}

// The peer's milliseconds per replacement of `file` by its own bytes, timed inside Python.
double peer_ms(const fs::path& file, int saves) {
  const std::string command = fmt::format(
      "python3 -c 'import os,sys,time\n"
      "p=sys.argv[1]; n=int(sys.argv[2]); b=open(p,\"rb\").read(); r=[]\n"
      "for _ in range(5):\n"
      " t=time.perf_counter()\n"
      " for i in range(n):\n"
      "  f=open(p+\".tmp\",\"wb\"); f.write(b); f.flush(); os.fsync(f.fileno()); f.close(); os.rename(p+\".tmp\",p)\n"
      " r.append((time.perf_counter()-t)*1000/n)\n"
      "print(sorted(r)[2])' {} {}",
      file.string(), saves);
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return std::atof(out.c_str());
}

// A tab of about `bytes` of content, in lines of prose with a thread and a highlight, as the
// page sends one.
torvane::SessionTab tab_of(std::size_t bytes, int version) {
  torvane::SessionTab tab{.title = fmt::format("Tab {}", version)};
  const std::string line = "Some words of a note, with *emphasis* and `code`, about the size of a line.\n";
  while (tab.content.size() < bytes) tab.content += line;
  tab.threads = {torvane::Thread{.id = "th", .selected_text = "words"}};
  return tab;
}

}  // namespace

int main(int argc, char** argv) {
  const int saves = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  char scratch_template[] = "/tmp/tab-save-bench-XXXXXX";
  if (::mkdtemp(scratch_template) == nullptr) return 1;
  const fs::path scratch = scratch_template;
  ::setenv("APPDATA", scratch.c_str(), 1);
  torvane::NotesLock lock(torvane::DataFolder(scratch / "torvane"));
  const fs::path tabs = scratch / "torvane" / "tabs";

  std::printf("%-10s %12s %12s %8s %12s %10s\n", "content", "judged ms", "known ms", "ratio", "peer ms", "known/peer");
  for (const std::size_t size : {std::size_t{4} << 10, std::size_t{256} << 10, std::size_t{4} << 20}) {
    const std::string id = fmt::format("bench{}", size);
    const fs::path file = tabs / (id + ".json");
    const torvane::SessionTab versions[] = {tab_of(size, 1), tab_of(size, 2)};
    int version = 0;
    auto save = [&] {
      if (auto saved = torvane::save_tab(lock, id, versions[++version % 2]); !saved) {
        std::fprintf(stderr, "save_tab: %s\n", saved.error().message.c_str());
        std::exit(1);
      }
    };
    save();
    // The other program's change: only the mode (each save writes the file 0600 again), so the
    // bytes judged are the same each time.
    const double judged = per_save_ms(saves, [&] { ::chmod(file.c_str(), 0640); }, save);
    const double known = per_save_ms(saves, [] {}, save);
    const double peer = peer_ms(file, saves);
    std::printf("%-10s %12.3f %12.3f %8.2f %12.3f %10.2f\n",
                size >= (1u << 20) ? fmt::format("{} MiB", size >> 20).c_str() : fmt::format("{} KiB", size >> 10).c_str(),
                judged, known, judged / known, peer, known / peer);
  }
  fs::remove_all(scratch);
  return 0;
}
