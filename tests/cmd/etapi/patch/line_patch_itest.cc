// The patch route through a real socket, and diff hunks checked against GNU diff and patch.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

#include "cmd/etapi/agent_fixture.h"
#include "cmd/etapi/patch/line_patch.h"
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

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// For random files, the hunks of `diff -U k` applied by the route's rule give what GNU patch
// makes of them, with and without a final newline.
TEST(LinePatchGnu, AgreesWithGnuPatch) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("line_patch_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::mt19937 random(7);
  auto random_text = [&](bool final_lf) {
    std::string text;
    const int n = static_cast<int>(random() % 12);
    for (int i = 0; i < n; ++i) text += std::string(1, static_cast<char>('a' + random() % 4)) + "\n";
    if (!final_lf && !text.empty()) text.pop_back();
    return text;
  };
  for (int round = 0; round < 120; ++round) {
    const std::string old_text = random_text(round % 2 == 0);
    const std::string new_text = random_text(round % 3 != 0);
    const std::string context = std::to_string(round % 4);
    std::ofstream(dir / "old", std::ios::binary) << old_text;
    std::ofstream(dir / "new", std::ios::binary) << new_text;
    const std::string d = dir.string();
    ASSERT_NE(std::system(("diff -U " + context + " " + d + "/old " + d + "/new > " + d + "/p; cp " + d + "/old " + d +
                           "/work && patch -s " + d + "/work < " + d + "/p")
                              .c_str()),
              -1);
    const std::string patch = read_file(dir / "p");
    std::string gnu = read_file(dir / "work");
    if (gnu.ends_with('\n')) gnu.pop_back();
    auto ours = apply_patch_ops(old_text, {PatchOp{PatchOp::Diff{patch}}});
    ASSERT_TRUE(ours.has_value()) << patch << ours.error().message;
    std::string expected = patch.empty() ? old_text : gnu;
    EXPECT_EQ(*ours, expected) << "old:\n" << old_text << "\npatch:\n" << patch;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace torvane::etapi
