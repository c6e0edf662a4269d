// Highlights live in a note's text as <mark> tags outside fenced code, and worklogs are the
// note's stored threads. These are the pieces the reading and writing routes share: the fence
// rule, the tag matcher and the worklog shape.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace torvane::etapi {

// The open fence: its character and the length of its opening run.
struct CodeFence {
  char marker = 0;  // 0 while no fence is open
  std::size_t length = 0;
};

// The length of the leading run of "`" and "~" after White_Space when it is at least 3 of a
// single kind, else 0.
std::size_t code_fence_run_length(std::string_view line);

// True for a prose line (outside fenced code and not a fence line); updates the fence. A fence
// opens on its run, whatever follows, and closes only on a run of its own character at least
// as long with nothing but White_Space after it.
bool track_code_fence(CodeFence& fence, std::string_view line);

// One <mark> tag: `<mark>` or `<mark` White_Space+ `data-color="…"` `>`, the shortest text up
// to the first `</mark>`. Offsets are into the line.
struct MarkMatch {
  std::size_t start = 0;       // the "<" of "<mark"
  std::size_t text_start = 0;  // after the opening tag
  std::size_t text_end = 0;    // the "<" of "</mark>"
  std::size_t end = 0;         // after "</mark>"
  std::optional<std::string_view> color;
};

// The non-overlapping tags of a line, left to right; lower case only.
std::vector<MarkMatch> find_marks(std::string_view line);

// A stored thread as agents see a worklog: {created_at, description, entries, id, quote},
// values copied as stored or null, entries {body, created_at, id} of an array `messages`.
json::Value worklogs_to_json(const json::Value& thread);

}  // namespace torvane::etapi
