/*
 * Checks the capped text read: what text it returns and how it sets the truncated, binary, lossy
 * and crlf flags. Files are written into the fixture's documents folder, then read either directly
 * through a checked path or through the read_text_file command, whose JSON reply and error texts
 * are compared whole.
 */
#include "cmd/files/text_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "cmd/files/files_fixture.h"
#include "lib/access/checked_path_fixture.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

using TextView = FilesFixture;

TEST_F(TextView, ReadsAtMostTwoMebibytesWithItsFlags) {
  constexpr std::size_t cap = kTextViewCap;
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;  // expected text
    bool truncated, binary, lossy, crlf;
  };
  const std::string full(cap, 'a');
  // The cap would keep C3 without its A9. The text must end before the cut character, at cap - 1
  // bytes, with truncated set but not lossy, because the file's own bytes are valid.
  std::string cut_e(cap - 1, 'a');
  cut_e += "\xC3\xA9tail";  // "é" starts at the last byte the cap keeps
  // A NUL at offset 8191 is the last one that makes a file binary; at offset 8192 it stays in the
  // text.
  std::string nul_8191(8191, 'x');
  nul_8191 += '\0';
  std::string nul_8192(8192, 'x');
  nul_8192 += '\0';
  // Longer than the cap, yet expected with truncated false: a binary file gives no text, so
  // nothing of it was cut.
  std::string big_pdf = "%PDF-1.7\n" + std::string(cap, 'p');
  // In "subparts", F0 9F 98 is one unfinished character and becomes one U+FFFD, while C0 and AF
  // become one each.
  const Case cases[] = {
      {"empty", "", "", false, false, false, false},
      {"exact", full, full, false, false, false, false},
      {"over", full + "b", full, true, false, false, false},
      {"cut-e", cut_e, std::string(cap - 1, 'a'), true, false, false, false},
      {"latin1", "caf\xE9!", "caf\xEF\xBF\xBD!", false, false, true, false},
      {"ends-open", "abc\xE2\x82", "abc\xEF\xBF\xBD", false, false, true, false},
      {"subparts", "\xF0\x9F\x98" "x\xC0\xAF", "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD", false, false, true, false},
      {"nul-8191", nul_8191, "", false, true, false, false},
      {"nul-8192", nul_8192, nul_8192, false, false, false, false},
      {"crlf", "a\nb\r\nc\n", "a\nb\r\nc\n", false, false, false, true},
      {"pdf", big_pdf, "", false, true, false, false},
      {"png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "", false, true, false, false},
      {"jpeg", "\xFF\xD8\xFFrest", "", false, true, false, false},
      {"gif87", "GIF87a..", "", false, true, false, false},
      {"gif89", "GIF89a..", "", false, true, false, false},
      {"webp", "RIFF\x01\x02\x03\x04WEBPVP8 ", "", false, true, false, false},
      {"zip", std::string("PK\x03\x04", 4) + "rest", "", false, true, false, false},
  };
  for (const auto& c : cases) {
    const fs::path path = docs() / c.name;
    write_file(path, c.bytes);
    auto content = read_text_capped(checked(path));
    ASSERT_TRUE(content) << c.name << ": " << content.error().message;
    EXPECT_EQ(content->text, c.text) << c.name;
    // The size is that of the whole file, not of the text: "over" reports cap + 1 bytes with cap
    // bytes of text.
    EXPECT_EQ(content->size, c.bytes.size()) << c.name;
    EXPECT_EQ(content->truncated, c.truncated) << c.name;
    EXPECT_EQ(content->binary, c.binary) << c.name;
    EXPECT_EQ(content->lossy, c.lossy) << c.name;
    EXPECT_EQ(content->crlf, c.crlf) << c.name;
  }
}

TEST_F(TextView, TheCommandAnswersTheRecordOrRefusesWhatIsNotAFile) {
  write_file(docs() / "a.txt", "hi\r\n");
  EXPECT_EQ(call_path("read_text_file", (docs() / "a.txt").string()),
            "ok: {\"text\":\"hi\\r\\n\",\"size\":4,\"truncated\":false,\"binary\":false,\"lossy\":false,\"crlf\":true}");
  // Nothing writes to this pipe, so a plain blocking open for reading would hang the test.
  // /dev/zero below never ends.
  const fs::path fifo = docs() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(call_path("read_text_file", fifo.string()), "error: Not a file");
  EXPECT_EQ(call_path("read_text_file", "/dev/zero"), "error: Not a file");
  EXPECT_EQ(call_path("read_text_file", docs().string()), "error: Not a file");
  EXPECT_EQ(call_path("read_text_file", (docs() / "missing").string()),
            "error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace torvane::testing
