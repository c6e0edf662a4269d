// A name on disk that is not UTF-8 beside the name its text shows: each is reached by the form
// the listing gives it, and never one for the other.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "cmd/folder/linked_fixture.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

const std::string kLatin1 = "bad\xFF.md";           // no UTF-8 form
const std::string kReplacement = "bad\xEF\xBF\xBD.md";  // a real U+FFFD: what the first is shown as

class RawNames : public LinkedFixture {
 protected:
  RawNames() {
    touch(root() / kLatin1, "BAD-FF");
    touch(root() / kReplacement, "REAL-FFFD");
  }
  static bool present(const fs::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
  }
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(RawNames, TheListingShowsBothAsTextAndGivesTheOneWithoutUtf8ItsOwnForm) {
  const std::string listed = call_root("list_folder", {{"rel", names({})}});
  EXPECT_EQ(occurrences(listed, "{\"name\":\"" + kReplacement + "\""), 2u) << listed;
  EXPECT_EQ(occurrences(listed, "\"rawName\":"), 1u) << listed;
  EXPECT_EQ(occurrences(listed, "\"escapes\":false,\"rawName\":\"bad\\\\xff.md\"}"), 1u) << listed;
}

TEST_F(RawNames, RenameReadAndDeleteReachTheEntryTheNameStandsFor) {
  struct Case {
    const char* given;  // as the listing gives it
    std::string on_disk;
    std::string other;
    const char* content;
  };
  const Case cases[] = {
      {"bad\\xff.md", kLatin1, kReplacement, "BAD-FF"},
      {"bad\xEF\xBF\xBD.md", kReplacement, kLatin1, "REAL-FFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_root("folder_rename", {{"rel", names({c.given})}, {"name", "renamed.md"}}),
              "ok: {\"path\":" + quoted((root() / "renamed.md").string()) + "}")
        << c.given;
    EXPECT_EQ(call_path("read_text_file", (root() / "renamed.md").string()),
              std::string("ok: {\"text\":\"") + c.content +
                  "\",\"size\":" + std::to_string(std::string(c.content).size()) +
                  ",\"truncated\":false,\"binary\":false,\"lossy\":false,\"crlf\":false}")
        << c.given;
    EXPECT_TRUE(present(root() / c.other)) << c.given;
    fs::rename(root() / "renamed.md", root() / c.on_disk);

    fixture_.shell.queue_dialog_answer("Delete Permanently");
    EXPECT_EQ(call_root("folder_delete", {{"rel", names({c.given})}, {"permanent", true}}), "ok: true") << c.given;
    EXPECT_FALSE(present(root() / c.on_disk)) << c.given;
    EXPECT_EQ(read_file(root() / c.other), c.on_disk == kLatin1 ? "REAL-FFFD" : "BAD-FF") << c.given;
    touch(root() / c.on_disk, c.content);
  }
}

TEST_F(RawNames, AWrittenFormThatIsNotTheListingsOwnIsNoName) {
  // UTF-8 spelt in bytes, upper-case digits, a cut escape: none names an entry.
  for (const char* given : {"bad\\xc3\\xa9.md", "bad\\xFF.md", "bad\\xf.md", "bad\\\\xff.md"}) {
    EXPECT_EQ(call_root("folder_entry_info", {{"rel", names({given})}}),
              std::string("error: Invalid name \"") + given + "\": contains a path separator or control character")
        << given;
  }
  EXPECT_TRUE(present(root() / kLatin1));
}

}  // namespace
}  // namespace torvane::testing
