// The patch route through a real socket, and its diffs checked against GNU diff and patch.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "cmd/etapi/agent_fixture.h"
#include "cmd/etapi/patch/line_patch.h"
#include "support/command_output.h"
#include "support/temp_dir.h"
#include "util/json_write.h"

namespace torvane::etapi {
namespace {

using testing::HttpReply;

class LinePatchRouteTest : public testing::AgentFixture {
 protected:
  void note(const std::string& text) {
    write_index(json::Value::array({entry("n1", "T")}));
    write_tab("n1", "T", text);
    notes_lock().with_lock([](NotesState& state) { state = NotesState{state.folder}; });
  }
  std::string content() { return (*json::read_value(get("/etapi/notes/n1?fields=content").body))["content"].get<std::string>(); }
};

TEST_F(LinePatchRouteTest, AnswersAndWrites) {
  struct Case {
    std::string body;
    int status;
    std::string after;
  };
  const std::vector<Case> cases = {
      {R"([{"op":"replace","line":2,"text":"B"},["append","d"]])", 200, "a\nB\nc\nd"},
      {R"([{"op":"append","text":"d"},{"op":"insert","line":"3","text":"t"}])", 400, "a\nb\nc"},
      {R"([{"op":"diff","patch":"@@ -2,1 +2,1 @@\n-q\n+Q\n"}])", 400, "a\nb\nc"},
  };
  for (const Case& c : cases) {
    note("a\nb\nc");
    const HttpReply reply = send_json("POST", "/etapi/notes/n1/patch", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, R"({"lines":4,"ok":true})");
    }
    EXPECT_EQ(content(), c.after) << c.body;
  }
  EXPECT_EQ(send_json("POST", "/etapi/notes/none/patch", "[]").status, 404);
}

// A hunk whose header understates its counts is refused whole: the tab file keeps its bytes
// and the page hears nothing.
TEST_F(LinePatchRouteTest, LyingHunkLeavesTheNote) {
  for (const char* patch : {"@@ -1,1 +1,1 @@\n a\n-b\n+B\n", "@@ -1,1 +1,1 @@\n-a\n+A\n-b\n+B\n"}) {
    note("a\nb\nc\nd\ne\n");
    const std::string before = file(tab("n1"));
    std::string body = R"([{"op":"diff","patch":)";
    json::append_json_string(body, patch);
    const HttpReply reply = send_json("POST", "/etapi/notes/n1/patch", body + "}]");
    EXPECT_EQ(reply.status, 400) << patch << " " << reply.body;
    EXPECT_EQ(file(tab("n1")), before) << patch;
  }
  EXPECT_TRUE(events().empty());
}

// The answer counts the lines of what is stored: here the empty last line the patch keeps.
TEST_F(LinePatchRouteTest, KeepsTheEmptyLastLine) {
  note("a\n\n");
  const HttpReply reply = send_json("POST", "/etapi/notes/n1/patch", R"([{"op":"diff","patch":"@@ -1 +1 @@\n-a\n+A\n"}])");
  EXPECT_EQ(reply.body, R"({"lines":2,"ok":true})");
  EXPECT_EQ(content(), "A\n\n");
}

// A note as the bytes of its lines, each with its break: a few texts (one with a lone CR
// inside, one ending in a CR), mostly LF and sometimes CR LF, empty lines at the end now and
// then, and the last line ended or not.
using RawLines = std::vector<std::string>;

std::string random_line(std::mt19937& random) {
  static const char* const texts[] = {"a", "b", "c", "", "x\ry", "d\r"};
  std::string line = texts[random() % std::size(texts)];
  return line + (random() % 4 == 0 ? "\r\n" : "\n");
}

// Every line but the last ends with an LF, and the last one with one when `final_break`.
std::string joined(RawLines lines, bool final_break) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string& line = lines[i];
    if (!line.ends_with('\n')) line += '\n';
    if (i + 1 == lines.size() && !final_break) line.pop_back();
    out += line;
  }
  return out;
}

RawLines random_note(std::mt19937& random) {
  RawLines lines;
  const int n = static_cast<int>(random() % 20);
  for (int i = 0; i < n; ++i) lines.push_back(random_line(random));
  if (random() % 3 == 0) lines.insert(lines.end(), 1 + random() % 2, "\n");
  return lines;
}

// One to four line edits: a line removed, a line added, a line's text or break changed.
RawLines edited(RawLines lines, std::mt19937& random) {
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < edits; ++i) {
    const std::size_t at = lines.empty() ? 0 : random() % (lines.size() + 1);
    switch (random() % 4) {
      case 0:
        if (at < lines.size()) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 1: lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), random_line(random)); break;
      case 2:
        if (at < lines.size()) lines[at] = random_line(random);
        break;
      default:
        if (at < lines.size()) lines[at] = lines[at].ends_with("\r\n") ? lines[at].substr(0, lines[at].size() - 2) + "\n"
                                                                          : lines[at].substr(0, lines[at].size() - 1) + "\r\n";
    }
  }
  return lines;
}

// The hunks of a diff in reverse order after its file header; none with fewer than two hunks.
std::optional<std::string> reversed_hunks(const std::string& diff) {
  std::vector<std::string> parts{""};
  for (std::size_t at = 0; at < diff.size();) {
    const std::size_t lf = diff.find('\n', at);
    const std::size_t end = lf == std::string::npos ? diff.size() : lf + 1;
    if (diff.compare(at, 2, "@@") == 0) parts.emplace_back();
    parts.back() += diff.substr(at, end - at);
    at = end;
  }
  if (parts.size() < 3) return std::nullopt;
  std::reverse(parts.begin() + 1, parts.end());
  std::string out;
  for (const std::string& part : parts) out += part;
  return out;
}

std::uint64_t lines_of(const std::string& text) {
  const auto lfs = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return lfs + (!text.empty() && !text.ends_with('\n') ? 1 : 0);
}

// GNU diff makes the diff between a random note and an edit of it (-u, -U0, -U1, -U3) and GNU
// patch applies it; the route's stored text and answer are GNU patch's, and the next read
// counts the lines the answer said. With the hunks reversed GNU patch refuses the diff as
// garbled, and so does the route, writing nothing.
TEST_F(LinePatchRouteTest, AgreesWithGnuDiffAndPatch) {
  const testing::TempDir work;
  const std::string dir = work.path().string();
  std::mt19937 random(11);
  static const char* const contexts[] = {"-u", "-U0", "-U1", "-U3"};
  int reordered = 0, applied = 0;
  for (int round = 0; round < 400; ++round) {
    const RawLines old_lines = random_note(random);
    const std::string old_text = joined(old_lines, random() % 3 != 0);
    const std::string new_text = joined(edited(old_lines, random), random() % 3 != 0);
    if (old_text == new_text) continue;
    write(work.path() / "old", old_text);
    write(work.path() / "new", new_text);
    std::string diff = testing::run_command("diff " + std::string(contexts[round % 4]) + " " + dir + "/old " + dir + "/new").out;
    ASSERT_FALSE(diff.empty());
    const bool reorder = round % 2 == 0 && reversed_hunks(diff).has_value();
    if (reorder) diff = *reversed_hunks(diff);
    write(work.path() / "work", old_text);
    write(work.path() / "p", diff);
    const int gnu_status =
        testing::run_command("patch -f -s --no-backup-if-mismatch -r - " + dir + "/work < " + dir + "/p >/dev/null 2>&1").status;
    const std::string gnu = testing::read_file(work.path() / "work");
    const std::string context = "old: " + json::write_compact(json::Value(old_text)) + "\ndiff:\n" + diff;

    note(old_text);
    const std::string before = file(tab("n1"));
    std::string body = R"([{"op":"diff","patch":)";
    json::append_json_string(body, diff);
    const HttpReply reply = send_json("POST", "/etapi/notes/n1/patch", body + "}]");
    if (reorder) {
      EXPECT_NE(gnu_status, 0) << context;
      EXPECT_EQ(reply.status, 400) << context;
      EXPECT_EQ(reply.body, invalid("the hunks are out of order")) << context;
      EXPECT_EQ(file(tab("n1")), before) << context;
      ++reordered;
      continue;
    }
    ASSERT_EQ(gnu_status, 0) << context;
    EXPECT_EQ(gnu, new_text) << context;
    ASSERT_EQ(reply.status, 200) << context << reply.body;
    EXPECT_EQ(reply.body, R"({"lines":)" + std::to_string(lines_of(gnu)) + R"(,"ok":true})") << context;
    const auto read = json::read_value(get("/etapi/notes/n1?fields=content,line_count").body);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ((*read)["content"].get<std::string>(), gnu) << context;
    EXPECT_EQ((*read)["line_count"].get<std::uint64_t>(), lines_of(gnu)) << context;
    ++applied;
  }
  EXPECT_EQ(events().size(), static_cast<std::size_t>(applied));
  // The table above reaches both kinds of round.
  EXPECT_GT(reordered, 40) << applied;
  EXPECT_GT(applied, 200);
}

}  // namespace
}  // namespace torvane::etapi
