// Python's json module as the oracle for the bytes of our sorted pretty files: it re-reads a
// file and writes the same object the way json.dumps(indent=2, sort_keys=True,
// ensure_ascii=False) does.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

namespace torvane::testing {

inline std::string python_sorted_pretty(const std::filesystem::path& file) {
  const std::string command =
      "python3 -c 'import json,sys; sys.stdout.buffer.write(json.dumps(json.load(open(sys.argv[1], "
      "encoding=\"utf-8\")), indent=2, sort_keys=True, ensure_ascii=False).encode(\"utf-8\"))' '" +
      file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "<python3 could not be started>";
  std::string out;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<python3 failed>";
  return out;
}

}  // namespace torvane::testing
