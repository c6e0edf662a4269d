// What a run, local or remote, hands back: its output as it comes, under one cap, and the
// record of how it ended.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace torvane {

enum class OutputStream { Stdout, Stderr };
std::string_view output_stream_name(OutputStream stream);  // "stdout" or "stderr"
using OutputHandler = std::function<void(OutputStream, std::string_view)>;

// The byte cap of every run: 4 MiB over both streams.
inline constexpr std::uint64_t kRunOutputCap = 4'194'304;

// The refusal of a command holding a NUL: a child's argument list, and the SSH request's
// command, would end there and drop the rest without a word.
inline constexpr std::string_view kNulRefusal = "Not run: the command contains a NUL character.";
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The result record of a finished run.
struct RunOutcome {
  std::string stdout_bytes;  // raw bytes, kept only when the run collects output
  std::string stderr_bytes;
  std::optional<std::int32_t> code;  // absent when the run ended by a signal or was abandoned
  bool timed_out = false;
  bool truncated = false;  // some output was dropped at the cap
  bool cancelled = false;
};

}  // namespace torvane
