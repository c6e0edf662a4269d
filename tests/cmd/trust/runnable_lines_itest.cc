// The runnable content against outside readers: cmark-gfm's command line for what the preview
// shows, the driver for what the run commands and terminals accept.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cmd/trust/runnables.h"
#include "support/command_output.h"
#include "support/driver.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/json_write.h"
#include "util/unicode.h"

namespace torvane {
namespace {

using Commands = std::vector<std::string>;
using Scripts = std::vector<RunnableScript>;

// What a reader of the preview sees: cmark-gfm's own command line, set up as the preview is
// (raw HTML kept; tables, footnotes, strikethrough, task lists), writes its tree as XML. Its
// code blocks with an info string, read by the rules of the runnable kinds, are the expected
// commands and scripts. None when the tool is missing.
std::optional<Runnables> reader_runnables(const std::string& markdown) {
  testing::TempDir dir;
  testing::write_file(dir / "doc.md", markdown);
  const auto xml = testing::command_output(
      "cmark-gfm --unsafe -e table -e strikethrough -e tasklist -e footnotes -t xml " +
      testing::shell_quote((dir / "doc.md").string()));
  if (!xml) return std::nullopt;
  auto unescape = [](std::string text) {
    const std::pair<std::string_view, std::string_view> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
      for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  };
  Runnables out;
  const std::regex block(R"re(<code_block info="([^"]*)" xml:space="preserve">([^<]*)</code_block>)re");
  for (std::sregex_iterator it(xml->begin(), xml->end(), block), end; it != end; ++it) {
    const CodeBlockInfo info = parse_code_block_info(unescape((*it)[1]));
    std::string text = unescape((*it)[2]);
    if (text.ends_with('\n')) text.pop_back();
    if (info.mode == RunMode::Script && !trim(text).empty()) out.scripts.push_back({info.language, text});
    if (info.mode != RunMode::Inline) continue;
    bool output = false;
    for (std::size_t at = 0; at <= text.size();) {
      std::size_t lf = std::min(text.find('\n', at), text.size());
      const std::string line(trim(std::string_view(text).substr(at, lf - at)));
      if (line == "#>" && !output) {
        output = true;
      } else if (line == "#<") {
        output = false;
      } else if (!output && !line.empty()) {
        out.commands.push_back(line);
      }
      at = lf + 1;
    }
  }
  return out;
}

// Every document gives the gate exactly the code lines the reader shows as runnable: a lone
// CR ends a line, and a block the preview shows as text (after a table or footnote, an HTML
// line cannot be broken off, so it swallows the fence) never runs.
TEST(ExtractRunnables, AgreesWithTheReaderOfThePreview) {
  const std::string fence = "```sh {run=inline}\ntouch /tmp/A37\n```\n";
  const std::vector<std::pair<std::string, std::string>> documents = {
      {"lone CR in a command", "```sh {run=inline}\necho one\rtouch F\n```\n"},
      {"output marker after a lone CR", "```sh {run=inline}\necho build\r#>\ntouch X\n#<\n```\n"},
      {"lone CR in a script", "```sh {run=script}\necho s1\recho s2\n```\n"},
      {"lone CRs for every line end", "```sh {run=inline}\recho a\r\r#>\rx\r#<\recho b\r```\r"},
      {"Ctrl-U in a command", "```sh {run=inline}\necho visible\x15touch F\n```\n"},
      {"table before an HTML line", "Setup\n|---|\n<b>\n" + fence},
      {"footnote before an HTML line", "Note[^1]\n[^1]: see below\n<b>\n" + fence},
      {"table before a hidden span", "Setup\n|---|\n<span hidden>\n" + fence},
      {"table with rows before an HTML line", "| a | b |\n|:-|-:|\n| 1 | 2 |\n<div>\n" + fence},
      {"table before a fence", "a | b\n--|--\n" + fence},
      {"table in a quote", "> a\n> |-|\n> <b>\n> ```sh {run=inline}\n> touch q\n> ```\n"},
      {"fenced block in a footnote", "x[^n]\n\n[^n]: note\n\n    ```sh {run=inline}\n    touch y\n    ```\n"},
      {"task item before a fence", "- [ ] ```sh {run=inline}\n  touch t\n  ```\n- [x] done\n\n" + fence},
      {"strikethrough around a fence", "~~a\n" + fence + "b~~\n"},
      {"paragraph before an HTML line", "Setup\n<b>\n" + fence},
      {"fences of both kinds", "```sh {run=inline}\na\n```\n~~~bash {run=script}\nb\n~~~\n````{run=inline}\n```\nc\n````\n"},
      {"lists and quotes", "- x\n  ```sh {run=inline}\n  a\n  ```\n> 1. ~~~{run=script}\n>    b\n>    ~~~\n"},
      {"HTML blocks", "<div>\n```sh {run=inline}\nhidden\n```\n</div>\n\n<!--\n" + fence + "-->\n\n" + fence},
      {"indented code", "    ```sh {run=inline}\n    touch i\n    ```\n"},
      {"unclosed fences", "> ```sh {run=inline}\n> a\n\nb\n\n```{run=script}\nc\n"},
      {"info-string variants", "```bash{run=inline}\na\n```\n```sh run=inline\nb\n```\n```{.x run=script #y}\nc\n```\n"},
      {"CR LF", "text\r\n\r\n```sh {run=inline}\r\na\r\n#>\r\nout\r\n#<\r\nb\r\n```\r\n"},
      {"NUL", std::string("a\0b\n```sh {run=inline}\nl\0s\n```\n", 31)},
      {"BOM", "\xEF\xBB\xBF" + fence},
  };
  for (const auto& [name, markdown] : documents) {
    const auto reader = reader_runnables(markdown);
    ASSERT_TRUE(reader) << "the cmark-gfm command line (package cmark-gfm) is missing";
    const Runnables ours = extract_runnables(markdown);
    EXPECT_EQ(ours.commands, reader->commands) << name;
    EXPECT_EQ(ours.scripts, reader->scripts) << name;
    for (const std::string& command : ours.commands) {
      EXPECT_EQ(command.find_first_of("\r\n"), std::string::npos) << name;
    }
  }
  // The shapes of the issue give exactly these.
  EXPECT_EQ(extract_runnables(documents[0].second).commands, (Commands{"echo one", "touch F"}));
  EXPECT_EQ(extract_runnables(documents[1].second).commands, (Commands{"echo build"}));
  EXPECT_EQ(extract_runnables(documents[2].second).scripts, (Scripts{{"sh", "echo s1\necho s2"}}));
  for (std::size_t i : {std::size_t{5}, std::size_t{6}, std::size_t{7}}) EXPECT_EQ(extract_runnables(documents[i].second).commands, Commands{}) << i;
}

// What a lone CR or a control character would make of a reviewed line never runs: neither the
// run commands nor a terminal take it, and an output line is no command.
TEST(RunnableLines, RunsAndTerminalsRefuseLinesThatHideALineEndOrAControl) {
  testing::TempDir data;
  testing::TempDir marks;
  const std::string one = (marks / "one").string(), two = (marks / "two").string(), out = (marks / "out").string();
  const std::string cr = "echo one\rtouch " + one;
  const std::string ctrl_u = "echo visible\x15touch " + two;
  const std::string output = "touch " + out;
  const std::string doc = "# t\n\n```sh {run=inline}\n" + cr + "\n```\n\n```sh {run=inline}\necho build\r#>\n" + output +
                          "\n#<\n```\n\n```sh {run=inline}\n" + ctrl_u + "\n```\n";
  const json::Value source{{"kind", "document"}, {"content", doc}, {"signature", nullptr}, {"grant", nullptr}};
  std::vector<std::string> lines = {json::Value{{"cmd", "trust_record"}, {"args", {{"content", doc}}}}.dump(),
                                    R"({"cmd":"pty_spawn","args":{"id":"pty-p","cols":80,"rows":24,"onOutput":"__CHANNEL__:1"}})"};
  const std::vector<std::string> refused = {cr, output, ctrl_u};
  for (const std::string& cmd : refused) {
    lines.push_back(json::Value{{"cmd", "exec_stream"}, {"args", {{"id", "r"}, {"cmd", cmd}, {"source", source}}}}.dump());
    lines.push_back(json::Value{{"cmd", "pty_exec"}, {"args", {{"id", "pty-p"}, {"cmd", cmd}, {"source", source}}}}.dump());
  }
  // The reviewed document runs what it shows.
  lines.push_back(json::Value{{"cmd", "exec_stream"}, {"args", {{"id", "r"}, {"cmd", "echo build"}, {"source", source}}}}.dump());
  // The terminal is ended with the driver's input; a pty_kill here, a signal row, could answer
  // ahead of the refusals still being judged.
  lines.push_back(R"({"wait":"exec-done","timeout_ms":30000})");
  auto run = testing::run_driver(lines, {{"APPDATA", data.path().string()}, {"TORVANE_NO_KEYRING", "1"},
                                         {"HOME", data.path().string()}, {"SHELL", "/bin/bash"}});
  ASSERT_EQ(run.exit_code, 0);
  std::vector<json::Value> replies;
  for (const auto& line : run.lines) {
    json::Value value = *json::read_value(line);
    if (value.contains("ok") || value.contains("error")) replies.push_back(value);
  }
  ASSERT_EQ(replies.size(), 9u);
  EXPECT_EQ(replies[0], (json::Value{{"ok", nullptr}}));
  EXPECT_EQ(replies[1], (json::Value{{"ok", nullptr}}));
  const json::Value hidden{{"error", "Not run: the command contains hidden characters."}};
  const json::Value not_listed{
      {"error", "Not run: this line isn't one of the document's commands (a line of a code block set to Inline)."}};
  const json::Value expected[] = {hidden, not_listed, hidden};
  for (std::size_t i = 0; i < 2 * refused.size(); ++i) {
    EXPECT_EQ(replies[2 + i], expected[i / 2]) << refused[i / 2];
  }
  EXPECT_TRUE(replies[8].contains("ok")) << replies[8].dump();
  for (const std::string& path : {one, two, out}) EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

}  // namespace
}  // namespace torvane
