#include "cmd/trust/runnables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/markdown/parse_budget.h"
#include "support/command_output.h"

namespace torvane {
namespace {

using Commands = std::vector<std::string>;
using Scripts = std::vector<RunnableScript>;

// The digest as its comment lays it out, computed by Python's hashlib: SHA-256 over
// "torvane-runnables-v3", the command count and each command, the script count and each
// script's language and code, every count and length a big-endian u64. The texts travel as
// hexadecimal lines: the command count, the commands, then each script's language and code.
std::string hashlib_digest(const Commands& commands, const Scripts& scripts) {
  const auto hex = [](const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out + "\n";
  };
  std::string input = std::to_string(commands.size()) + "\n";
  for (const std::string& command : commands) input += hex(command);
  for (const RunnableScript& script : scripts) input += hex(script.language) + hex(script.code);
  const std::string program =
      "import hashlib,struct,sys\n"
      "l=sys.stdin.read().split(\"\\n\")\n"
      "n=int(l[0]); c=[bytes.fromhex(x) for x in l[1:1+n]]; s=[bytes.fromhex(x) for x in l[1+n:-1]]\n"
      "u=lambda k: struct.pack(\">Q\",k)\n"
      "p=lambda b: u(len(b))+b\n"
      "d=b\"torvane-runnables-v3\"+u(len(c))+b\"\".join(map(p,c))+u(len(s)//2)+b\"\".join(map(p,s))\n"
      "sys.stdout.write(hashlib.sha256(d).hexdigest())\n";
  return testing::command_output("python3 -c '" + program + "'", input).value_or("<python3 failed>");
}

const std::string kEmptyDigest = "b8b828aa47b14a6290bf58b2906ee7303c7cba6e76091acfb7fbef67beb8ad47";

TEST(ParseCodeBlockInfo, ReadsLanguageAndFirstRunToken) {
  const struct {
    std::string info;
    std::string language;
    RunMode mode;
  } cases[] = {
      {"bash {run=inline}", "bash", RunMode::Inline},
      {"bash{run=inline}", "bash", RunMode::Inline},
      {"{run=inline}", "", RunMode::Inline},
      {"bash {.x #id run=inline}", "bash", RunMode::Inline},
      {"  python {run=script}  ", "python", RunMode::Script},
      // Text outside braces never sets the mode.
      {"bash run=inline", "bash", RunMode::None},
      {"sh {run=other} {run=script}", "sh", RunMode::Script},
      {"sh {run=inline run=script}", "sh", RunMode::Inline},
      {"sh {run=inline} {run=script}", "sh", RunMode::Inline},
      // An unclosed group and everything after it are ignored.
      {"sh {run=script", "sh", RunMode::None},
      {"sh {x {run=script}", "sh", RunMode::None},
      {"sh {RUN=INLINE}", "sh", RunMode::None},
      {"sh {run=inline,}", "sh", RunMode::None},
      {"", "", RunMode::None},
      // Tokens and the language end at any White_Space character, not only ASCII ones.
      {"sh\u3000{x\u00a0run=inline}", "sh", RunMode::Inline},
      {"r\u2003lang", "r", RunMode::None},
      {"\u200bsh {run=inline}", "\u200bsh", RunMode::Inline},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_code_block_info(c.info), (CodeBlockInfo{c.language, c.mode})) << c.info;
  }
}

TEST(ExtractRunnables, CollectsCommandsAndScriptsOfFencedBlocks) {
  const struct {
    std::string name;
    std::string markdown;
    Commands commands;
    Scripts scripts;
  } cases[] = {
      {"inline lines trimmed, blank lines skipped",
       "```bash {run=inline}\nls\n\n  pwd  \n```\n",
       {"ls", "pwd"},
       {}},
      {"script keeps indentation, drops one final LF",
       "```bash {run=script}\nx=1\n  echo $x\n```\n",
       {},
       {{"bash", "x=1\n  echo $x"}}},
      {"script keeps inner and trailing blank lines",
       "~~~py {run=script}\n\na\n\n\n~~~\n",
       {},
       {{"py", "\na\n\n"}}},
      {"blocks in document order, nested in containers",
       "> ```{run=inline}\n> a\n> ```\n\n- item\n\n  ```sh {run=script}\n  b\n  ```\n\n"
       "```{run=inline}\nc\n```\n",
       {"a", "c"},
       {{"sh", "b"}}},
      {"unclosed fence runs to the end of the document", "```{run=inline}\na\nb", {"a", "b"}, {}},
      {"unclosed fence ends with its block quote", "> ```{run=inline}\n> a\n\nb\n", {"a"}, {}},
      {"entities and escapes are decoded in the info string",
       "```{run&#61;inline}\nls\n```\n\n```\\{run=script}\nx\n```\n",
       {"ls"},
       {{"", "x"}}},
      {"indented block never counts", "    {run=inline}\n    ls\n", {}, {}},
      {"fenced block without a run token", "```bash\nls\n```\n", {}, {}},
      {"run token outside braces", "```bash run=inline\nls\n```\n", {}, {}},
      {"blank script", "```sh {run=script}\n \t\n\u3000\n```\n", {}, {}},
      {"empty inline block", "```{run=inline}\n```\n", {}, {}},
      // A lone CR ends a line, as it does for the parser and on screen.
      {"lone CR ends a command", "```{run=inline}\r a\rb \r```\r", {"a", "b"}, {}},
      // Lines "a" and "b" end in a lone CR, an empty line in CR LF, which becomes the LF removed.
      {"lone CR is a line break in a script", "```{run=script}\na\rb\r\r\n```\n", {}, {{"", "a\nb\n"}}},
  };
  for (const auto& c : cases) {
    Runnables r = extract_runnables(c.markdown);
    EXPECT_EQ(r.commands, c.commands) << c.name;
    EXPECT_EQ(r.scripts, c.scripts) << c.name;
    EXPECT_EQ(r.digest, hashlib_digest(c.commands, c.scripts)) << c.name;
  }
}

// The tables extension is slow on rows of very many cells and on delimiter rows under a long
// paragraph; a text that would keep the parser long is read without it, found in one pass, so
// a fence that a table row would swallow runs, as the preview shows it.
TEST(ExtractRunnables, TextsTooCostlyForTheTableParserAreReadWithoutTables) {
  std::string alternating = "a|b\n";
  for (int i = 0; i < 10000; ++i) alternating += "|-|\n|-|-|\n";
  std::string wide = "|", delimiter = "\n|";
  for (int i = 0; i < 20000; ++i) wide += "a|", delimiter += "-|";
  wide += delimiter;
  const std::string swallowed = "Setup\n|---|\n<b>\n```sh {run=inline}\nls\n```\n";
  EXPECT_EQ(extract_runnables(swallowed).commands, Commands{});
  for (const std::string& text : {alternating, wide}) {
    EXPECT_FALSE(preview_parse_is_cheap(text));
    EXPECT_EQ(extract_runnables(text + "\n\n```sh {run=inline}\nls\n```\n").commands, Commands{"ls"});
    EXPECT_EQ(extract_runnables(text + "\n\n" + swallowed).commands, Commands{"ls"});
  }
  // Large ordinary documents are read: many small tables, one of a thousand rows of a hundred
  // cells.
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "| a | b | c |\n|---|---|---|\n| 1 | 2 | 3 |\n\nSome text, a - b | c.\n\n";
  std::string header = "|", rule = "|", row = "|";
  for (int i = 0; i < 100; ++i) header += " h |", rule += "---|", row += " 12 |";
  big += header + "\n" + rule + "\n";
  for (int i = 0; i < 1000; ++i) big += row + "\n";
  big += "\n```sh {run=inline}\nls\n```\n";
  EXPECT_EQ(extract_runnables(big).commands, Commands{"ls"});
}

TEST(ExtractRunnables, OutputSectionMarkersHideLines) {
  const struct {
    std::vector<std::string> lines;
    Commands commands;
  } cases[] = {
      {{"echo a", "#>", "a", "#<", "echo b"}, {"echo a", "echo b"}},
      {{"echo a", "#<", "echo b"}, {"echo a", "echo b"}},
      {{"echo a", "#>", "x"}, {"echo a"}},
      {{"echo a", "  #>  ", "x", "\t#<", "echo b"}, {"echo a", "echo b"}},
      {{"#> x", "#<<", "#>"}, {"#> x", "#<<"}},
      {{"#>", "#>", "#<", "c"}, {"c"}},
  };
  for (const auto& c : cases) {
    std::string markdown = "```sh {run=inline}\n";
    for (const std::string& line : c.lines) markdown += line + "\n";
    markdown += "```\n";
    EXPECT_EQ(extract_runnables(markdown).commands, c.commands) << markdown;
  }
  // The section flag starts cleared in every block.
  EXPECT_EQ(extract_runnables("```{run=inline}\n#>\n```\n```{run=inline}\nls\n```\n").commands,
            Commands{"ls"});
}

TEST(ExtractRunnables, CrLfDocumentMatchesLfDocument) {
  const std::string lf =
      "# T\n\n```bash {run=inline}\nls\n\n  pwd  \n```\n\n> ```sh {run=script}\n> x=1\n>\n>   "
      "echo $x\n> ```\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Runnables a = extract_runnables(lf);
  Runnables b = extract_runnables(crlf);
  EXPECT_EQ(a.commands, (Commands{"ls", "pwd"}));
  EXPECT_EQ(a.scripts, (Scripts{{"sh", "x=1\n\n  echo $x"}}));
  EXPECT_EQ(b.commands, a.commands);
  EXPECT_EQ(b.scripts, a.scripts);
  EXPECT_EQ(b.digest, a.digest);
}

TEST(RunnablesDigest, MatchesPinnedVectors) {
  EXPECT_EQ(runnables_digest({}, {}), kEmptyDigest);
  EXPECT_EQ(extract_runnables("").digest, kEmptyDigest);
  EXPECT_EQ(extract_runnables("# Nothing\n\n```bash\nls\n```\n").digest, kEmptyDigest);
  EXPECT_EQ(extract_runnables("```bash {run=inline}\nls\n\n  pwd  \n```\n").digest,
            "7b6f09013707510c2c2908ba51270467586803896043bb04f513ceb7fc104de7");
  EXPECT_EQ(extract_runnables("```bash {run=script}\nx=1\n  echo $x\n```\n").digest,
            "6a196916bddbf26954ea483b85a9b6c0e455bdd67eff51ae63b0973078350ef6");
  // Documents in containers, with a BOM, a table, a footnote and CR LF line ends keep the
  // digests they had when plain CommonMark was read.
  EXPECT_EQ(extract_runnables("> ```{run=inline}\n> a\n> ```\n\n- item\n\n  ```sh {run=script}\n  b\n  ```\n\n"
                              "```{run=inline}\nc\n```\n")
                .digest,
            "dffd69adb8bbf51c53e8fd36c95382eb5aa48c8e89d63a1f22627baeb1433c44");
  EXPECT_EQ(extract_runnables("\xEF\xBB\xBF```sh {run=inline}\nls\n```\n").digest,
            "4b5b99aaae8e3aab860d807db0d8c0da0678c692c5549906db8ecd8b38ada728");
  const std::string mixed =
      "| a | b |\n|---|---|\n| 1 | 2 |\n\n```sh {run=inline}\nmake\n| x |\n```\n\nSee[^n].\n\n[^n]: a note\n\n"
      "~~~py {run=script}\nprint(1)\n\nprint(2)\n~~~\n";
  std::string crlf;
  for (char c : mixed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string& text : {mixed, crlf}) {
    EXPECT_EQ(extract_runnables(text).digest, "0ab5fd5a590bdad73dec26a17195fd4d7c14b5ce15f0dad86fda21892e6ccfad");
  }
}

TEST(RunnablesDigest, IsTheDocumentedLayoutAsHashlibHashesIt) {
  EXPECT_EQ(hashlib_digest({}, {}), kEmptyDigest);
  const struct {
    Commands commands;
    Scripts scripts;
  } cases[] = {
      {{}, {}},
      {{"ls", "pwd"}, {}},
      {{}, {{"bash", "x=1\n  echo $x"}}},
      {{"ab"}, {}},
      {{"a", "b"}, {}},
      {{}, {{"ab", "c"}}},
      {{}, {{"a", "bc"}}},
      {{"x"}, {}},
      {{}, {{"", "x"}}},
      {{"caf\u00e9 \xff", ""}, {{"py", "\n"}, {"sh", ""}}},
      {{std::string(300, 'a')}, {{std::string(70000, 'b'), std::string("\0\r\n", 3)}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runnables_digest(c.commands, c.scripts), hashlib_digest(c.commands, c.scripts))
        << c.commands.size() << " commands, " << c.scripts.size() << " scripts";
  }
}

TEST(RunnablesDigest, DependsOnlyOnTheRunnableContent) {
  const std::string one_block = "```{run=inline}\na\nb\n```\n";
  const std::string digest = extract_runnables(one_block).digest;
  // Other text, and splitting a block at a line boundary, keep the digest.
  EXPECT_EQ(extract_runnables("Intro\n\n```sh {run=inline}\na\n```\ntext\n```{run=inline}\nb\n```")
                .digest,
            digest);
  EXPECT_NE(extract_runnables("```{run=inline}\nb\na\n```\n").digest, digest);
  EXPECT_NE(runnables_digest({}, {{"bash", "x"}}), runnables_digest({}, {{"sh", "x"}}));
  // Lengths keep field boundaries apart.
  EXPECT_NE(runnables_digest({"ab"}, {}), runnables_digest({"a", "b"}, {}));
  EXPECT_NE(runnables_digest({}, {{"ab", "c"}}), runnables_digest({}, {{"a", "bc"}}));
  EXPECT_NE(runnables_digest({"x"}, {}), runnables_digest({}, {{"", "x"}}));
}

TEST(FileRunnableDigest, MatchesPinnedVectors) {
  const struct {
    std::string text;
    std::string digest;
  } cases[] = {
      {"", "cd1c042febf594e3cc3f3c8838e295539da6f1cb67065f474ac57d00e4dd8498"},
      {"a\nb", "476790c8702b03ec30ec2843bf85755558c5a854292e6e4f041c3cd57c564c4b"},
      {"a\r\nb", "476790c8702b03ec30ec2843bf85755558c5a854292e6e4f041c3cd57c564c4b"},
      {"a\rb", "631a35a84a1da5a2d012bb1748ce60c865a61cf3d84757bebf2b07b75a3ccec1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_runnable_digest(c.text), c.digest);
  }
}

TEST(HiddenChars, FindsAndStripsExactlyTheHiddenSet) {
  const struct {
    std::string text;
    bool hidden;
    std::string stripped;
  } cases[] = {
      {"a\u200bb", true, "ab"},
      {"\u202erm -rf", true, "rm -rf"},
      {"\ufeffls", true, "ls"},
      {"\u200f\u202a\u2060\u2064\u2066\u2069x", true, "x"},
      {"a\u00a0b\u2028c", false, "a\u00a0b\u2028c"},
      // Neighbours of the ranges are not hidden.
      {"\u200a\u2010\u2029\u202f\ufefe", false, "\u200a\u2010\u2029\u202f\ufefe"},
      // Everything Unicode calls default-ignorable or a bidi control hides too: the Arabic
      // letter mark, soft hyphen, Mongolian vowel separator, the deprecated format characters,
      // combining grapheme joiner, Hangul filler, variation selectors and tag characters.
      {"a\u061cb", true, "ab"},
      {"a\u00adb", true, "ab"},
      {"a\u180eb", true, "ab"},
      {"\u206a\u206b\u206c\u206d\u206e\u206fx", true, "x"},
      {"a\u034fb", true, "ab"},
      {"a\u3164b", true, "ab"},
      {"a\ufe0fb", true, "ab"},
      {"a\U000e0000\U000e0041\U000e007fb", true, "ab"},
      {"a\U000e0100b", true, "ab"},
      // Their visible neighbours stay.
      {"\u061b\u00ac\u3163\u034e\U000e1000", false, "\u061b\u00ac\u3163\u034e\U000e1000"},
      {"", false, ""},
      // Control characters, which a terminal's line editor acts on, hide too; TAB and LF show.
      {"echo visible\x15touch F", true, "echo visibletouch F"},
      {std::string("a\0b\x01\x08\x0b\x0c\r\x1b[A\x1f\x7f", 13), true, "ab[A"},
      {"a\u0080\u0085\u009b\u009fb", true, "ab"},
      {"a\tb\nc ~\u00a0", false, "a\tb\nc ~\u00a0"},
      // Invalid UTF-8 is kept byte for byte.
      {"\xff\u200b\xe2\x80", true, "\xff\xe2\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_hidden_chars(c.text), c.hidden) << c.text;
    EXPECT_EQ(strip_hidden_chars(c.text), c.stripped) << c.text;
  }
}

}  // namespace
}  // namespace torvane
