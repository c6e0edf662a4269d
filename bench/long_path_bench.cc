// Normalizing the leaf of a chain of folders 5,000 names deep (10,000 bytes, past PATH_MAX), with
// a link at its end, beside `realpath -e` of the same path: best of N rounds each, and the ratio.
// realpath(1) may refuse a path that long; its time is what it took to answer either way.
//
//   build/bench/long_path_bench [depth] [rounds]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/access/path_norm.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int depth = argc > 1 ? std::atoi(argv[1]) : 5'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string scratch = (std::filesystem::temp_directory_path() / "torvane-long-path-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) return 1;
  // Made by descriptors: no call takes the whole path.
  int at = ::open(scratch.c_str(), O_PATH | O_DIRECTORY);
  std::string leaf = scratch;
  for (int i = 0; i < depth; ++i) {
    if (::mkdirat(at, "a", 0755) != 0) return 1;
    const int next = ::openat(at, "a", O_PATH | O_DIRECTORY);
    ::close(at);
    at = next;
    leaf += "/a";
  }
  if (::mkdirat(at, "real", 0755) != 0 || ::symlinkat("real", at, "link") != 0) return 1;
  ::close(at);
  leaf += "/link";

  double ours = 1e9;
  std::size_t length = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    length = torvane::normalize_path(leaf).text().size();
    ours = std::min(ours, seconds_since(start));
  }
  const std::string command = "realpath -e -- '" + leaf + "' >/dev/null 2>&1";
  double peer = 1e9;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    (void)std::system(command.c_str());
    peer = std::min(peer, seconds_since(start));
  }
  std::printf("path of %d names (%zu bytes, canonical %zu bytes), best of %d\n", depth, leaf.size(), length, rounds);
  std::printf("normalize_path  %10.3f ms\n", ours * 1e3);
  std::printf("realpath -e     %10.3f ms\n", peer * 1e3);
  std::printf("ratio           %10.2f\n", ours / peer);
  (void)std::system(("rm -rf -- '" + scratch + "'").c_str());
  return 0;
}
