/*
 * Fixes the exact text that format_run_result makes of a run: the output, a blank line and a
 * closing status. The rows fill RunOutcome by position, so they depend on its field order.
 */
#include "lib/run/collected_run.h"

#include <gtest/gtest.h>

namespace torvane {
namespace {

TEST(FormatRunResult, Table) {
  const std::string note = "\n[output truncated: exceeded 4 MB]";
  struct Case {
    RunOutcome outcome;
    std::string expected;
  };
  // The first flag gives the timeout line and wins over the third, which gives the cancel line;
  // the second adds the note. White space alone, U+3000 included, counts as no output unless the
  // note is there.
  const std::vector<Case> cases{
      {{"hello\n", "", 0, false, false, false}, "hello\n\n(exit: 0)"},
      {{"", "", 3, false, false, false}, "(no output)\n\n(exit: 3)"},
      {{" \n\t\u3000", "\n", 3, false, false, false}, "(no output)\n\n(exit: 3)"},
      {{"a\n", "b\n", 0, false, false, false}, "a\nb\n\n(exit: 0)"},
      {{"part", "", std::nullopt, true, false, false}, "part\n\n(timed out — process killed)"},
      {{"part", "", std::nullopt, true, false, true}, "part\n\n(timed out — process killed)"},
      {{"", "", std::nullopt, false, false, true}, "(no output)\n\n(cancelled)"},
      {{"xyz  \n", "", 1, false, true, false}, "xyz" + note + "\n\n(exit: 1)"},
      {{"   ", "", 0, false, true, false}, note + "\n\n(exit: 0)"},
      {{"x", "", std::nullopt, false, false, false}, "x\n\n(exit: -1)"},
      {{"\xff" "a", "\xc3", 0, false, false, false}, "\xEF\xBF\xBD" "a\xEF\xBF\xBD\n\n(exit: 0)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_run_result(c.outcome), c.expected);
  }
}

}  // namespace
}  // namespace torvane
