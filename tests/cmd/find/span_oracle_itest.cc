// Python's regex module as an independent oracle for span positions: the same pattern over the
// same Unicode text, its code-point offsets turned into UTF-16 units by Python itself. Its \w, like
// ours, takes letters, marks, decimal digits, connector punctuation and the joiners.
#include <gtest/gtest.h>

#include <string>

#include "cmd/find/span_search.h"
#include "support/command_output.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/json_write.h"

namespace torvane::testing {
namespace {

// "start end;start end;" of the non-empty matches, as Python finds them.
std::string python_spans(const std::string& pattern, const std::string& text, bool ignore_case) {
  TempDir dir;
  json::Value input = {{"p", pattern}, {"t", text}, {"i", ignore_case}};
  write_file(dir / "in.json", json::write_compact(input));
  const std::string script =
      "import json,sys\nimport regex as re\n"
      "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
      "t=d['t']\n"
      "u=lambda i: len(t[:i].encode('utf-16-le'))//2\n"
      "f=re.MULTILINE|(re.IGNORECASE if d['i'] else 0)\n"
      "print(''.join('%d %d;'%(u(m.start()),u(m.end())) for m in re.finditer(d['p'],t,f) if m.end()>m.start()),end='')\n";
  write_file(dir / "oracle.py", script);
  const std::string command = "python3 '" + (dir / "oracle.py").string() + "' '" + (dir / "in.json").string() + "'";
  return command_output(command).value_or("<python3 failed>");
}

TEST(SpanOracle, PositionsAgreeWithPythonOnUnicodeText) {
  struct Case {
    std::string pattern;
    std::string text;
    bool ignore_case;
  };
  const Case cases[] = {
      {R"(\w+)", "na\xC3\xAFve caf\xC3\xA9 \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E x", false},
      {R"(\d+)", "\xD9\xA1\xD9\xA2\xD9\xA3 456 \xF0\x9D\x9F\x8E", false},
      {R"(\s+)", "a\xC2\xA0\xE2\x80\x83" "b\tc", false},
      {"k", "\xE2\x84\xAA K k", true},
      {R"(\b\w)", "\xF0\x9F\x98\x80word \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 " "\xF0\x9F\x98\x80" "x", false},
      {"\xD0\xBC\xD0\xB8\xD1\x80", "\xD0\x9C\xD0\x98\xD0\xA0 \xD0\xBC\xD0\xB8\xD1\x80", true},
      {"^.+$", "first\n\xF0\x9F\x98\x80 second\nthird", false},
      {"x*", "axxb\xF0\x9F\x98\x80xx", false},
      {R"(a|\Bb|\b\s|\w\b)", "ab ab\xC3\xA9 \xC3\xA9" "b", false},
      {"\\bcaf\xC3\xA9\\b", "un caf\xC3\xA9 noir caf\xC3\xA9s \xF0\x9F\x98\x80" "caf\xC3\xA9", false},
      {R"(\w+)", "cafe\xCC\x81 a\xE2\x80\x8D" "b x\xCC\x80", false},
      {"\xC3\xBC" "ber", "\xC3\x9C" "ber \xC3\x9C" "BER \xC3\xBC" "ber", true},
      {R"(\b\w+\b)", "\xF0\x9D\x90\x80" "bc \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A \xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\x82", false},
  };
  for (const auto& c : cases) {
    auto result = find_spans({c.text}, SearchOptions{c.pattern, !c.ignore_case, false, true}, std::nullopt, std::nullopt);
    ASSERT_TRUE(result) << c.pattern;
    std::string ours;
    for (const auto& span : result->spans) ours += std::to_string(span.start) + " " + std::to_string(span.end) + ";";
    EXPECT_EQ(ours, python_spans(c.pattern, c.text, c.ignore_case)) << c.pattern << " in " << c.text;
  }
}

}  // namespace
}  // namespace torvane::testing
