/*
 * Runs markdown through strip_code_block_outputs and compares the whole returned text, line breaks
 * included, then reaches the same function by its command name through an application fixture. Two
 * removals are checked: entire fenced blocks whose language is exactly `output`, and the lines
 * from a `#>` line to a `#<` line inside blocks marked run=inline. Text outside those two must
 * come back unchanged, whichever line ending it uses.
 */
#include "cmd/trust/strip_outputs.h"

#include <gtest/gtest.h>

#include "support/app_fixture.h"

namespace torvane {
namespace {

TEST(StripCodeBlockOutputs, RemovesOutputBlocksAndInlineSections) {
  struct Case {
    const char* name;
    // In the case with two sections, the first `#<` has no open section and stays. The second `#>`
    // falls inside the section already open and goes with it, and the next `#<` ends that section,
    // so openers are not counted as nesting.
    std::string in;
    // Exact text, so it fixes how many breaks go with a block. From
    // "a\n\n```output\nx\n```\n\n\nb\n" the fence's own break and one empty line are taken,
    // leaving "a\n\n" and "\nb\n".
    std::string out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"no blocks", "# Title\n\ntext\n", "# Title\n\ntext\n"},
      {"output block with its line break and one empty line", "a\n\n```output\nx\n```\n\n\nb\n",
       "a\n\n\nb\n"},
      {"output block in CR LF keeps what follows the fence", "a\r\n```output\r\nx\r\n```\r\nb\r\n",
       "a\r\n\r\nb\r\n"},
      {"language case matters", "```Output\nx\n```\n", "```Output\nx\n```\n"},
      {"inline section with both markers", "```bash {run=inline}\nls\n#>\nfile\n#<\npwd\n```\n",
       "```bash {run=inline}\nls\npwd\n```\n"},
      {"markers with spaces count", "```sh {run=inline}\nls\n  #>  \nout\n\t#<\n```\n",
       "```sh {run=inline}\nls\n```\n"},
      {"markers with words do not", "```sh {run=inline}\n#> x\n# >\n#<\n```\n",
       "```sh {run=inline}\n#> x\n# >\n#<\n```\n"},
      {"script blocks keep their sections", "```sh {run=script}\n#>\nout\n#<\n```\n",
       "```sh {run=script}\n#>\nout\n#<\n```\n"},
      {"blocks without a run mode keep them", "```sh\n#>\nout\n#<\n```\n", "```sh\n#>\nout\n#<\n```\n"},
      {"indented blocks stay", "    #>\n    out\n    #<\n", "    #>\n    out\n    #<\n"},
      {"an unclosed section stops at the closing fence", "```sh {run=inline}\nls\n#>\nout\n```\nafter\n",
       "```sh {run=inline}\nls\n```\nafter\n"},
      {"two sections, a nested opener, a lone closer",
       "```sh {run=inline}\n#<\na\n#>\n#>\nx\n#<\nb\n#>\ny\n#<\n```\n",
       "```sh {run=inline}\n#<\na\nb\n```\n"},
      {"a closer on the last line without a break", "```sh {run=inline}\na\n#>\nx\n#<", "```sh {run=inline}\na\n"},
      {"in a block quote the marker's quote goes too",
       "> ```sh {run=inline}\n> ls\n> #>\n> out\n> #<\n> ```\n", "> ```sh {run=inline}\n> ls\n> ```\n"},
      {"an output block between paragraphs", "a\n\n```output\nx\n```\n\nb\n", "a\n\nb\n"},
      {"an unclosed output block at the end of the text", "a\n```output\nx\n", "a\n"},
      {"a block left open in a quote ends where the next line begins", "> ```output\n> x\n\nafter\n",
       "> after\n"},
      {"a fence after the quote that left a block open opens another block",
       "> ```output\n> x\n```\ny\n```\n", "> ```\ny\n```\n"},
      {"a section left open by its quote keeps the block's last line",
       "> ```sh {run=inline}\n> #>\n> out\nnext\n", "> ```sh {run=inline}\n> out\nnext\n"},
      {"a block left open in a list item", "- ```sh {run=inline}\n  #>\n  x\n  #<\n  y\nz\n",
       "- ```sh {run=inline}\n  y\nz\n"},
      {"CR LF sections go through the closer's LF",
       "```sh {run=inline}\r\nls\r\n#>\r\nout\r\n#<\r\npwd\r\n```\r\n", "```sh {run=inline}\r\nls\r\npwd\r\n```\r\n"},
      // A lone CR ends a line here as it does for the parser and the runnable content.
      {"a lone CR before an opener keeps the line it ends",
       "```sh {run=inline}\necho build\r#>\ntouch X\n#<\n```\n", "```sh {run=inline}\necho build\r```\n"},
      {"a lone CR after a closer keeps the line it starts",
       "```sh {run=inline}\n#>\nx\n#<\rkeep\r```\r", "```sh {run=inline}\nkeep\r```\r"},
      {"lone CRs throughout, a section left open",
       "```sh {run=inline}\rls\r#>\rout\r```\r", "```sh {run=inline}\rls\r```\r"},
  };
  for (const auto& c : cases) {
    // The row name is printed on failure because all rows share this line; EXPECT lets the
    // remaining rows run.
    EXPECT_EQ(strip_code_block_outputs(c.in), c.out) << c.name;
  }
}

TEST(StripCodeBlockOutputs, IsAnInlineCommand) {
  testing::AppFixture fixture;
  // The `\n` in this raw string is a JSON escape, so the function receives real line breaks. The
  // document is one output block, hence an empty JSON string.
  EXPECT_EQ(fixture.call("strip_code_block_outputs", R"({"content":"```output\nx\n```\n"})"), "ok: \"\"");
  // A bytes payload has no keys to look `content` up in, so the call must fail with an error
  // naming the command and the argument.
  EXPECT_EQ(fixture.call("strip_code_block_outputs", Body(RawBytes{"x"})),
            "error: invalid args `content` for command `strip_code_block_outputs`: command "
            "strip_code_block_outputs expected a value for key content but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace torvane
