// Python's json module as the oracle for the bytes of our sorted pretty files: it re-reads a
// file and writes the same object the way json.dumps(indent=2, sort_keys=True,
// ensure_ascii=False) does.
#pragma once

#include <filesystem>
#include <string>

#include "support/command_output.h"

namespace torvane::testing {

inline std::string python_sorted_pretty(const std::filesystem::path& file) {
  const std::string command =
      "python3 -c 'import json,sys; sys.stdout.buffer.write(json.dumps(json.load(open(sys.argv[1], "
      "encoding=\"utf-8\")), indent=2, sort_keys=True, ensure_ascii=False).encode(\"utf-8\"))' '" +
      file.string() + "'";
  CommandRun ran = run_command(command);
  if (ran.status != 0) return "<python3 failed>";
  return std::move(ran.out);
}

}  // namespace torvane::testing
