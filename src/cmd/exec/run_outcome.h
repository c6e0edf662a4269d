// The result record of a finished run, local or remote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace torvane {

struct RunOutcome {
  std::string stdout_bytes;  // raw bytes, kept only when the run collects output
  std::string stderr_bytes;
  std::optional<std::int32_t> code;  // absent when the run ended by a signal or was abandoned
  bool timed_out = false;
  bool truncated = false;  // some output was dropped at the cap
  bool cancelled = false;
};

}  // namespace torvane
