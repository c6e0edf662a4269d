#include "cmd/files/text_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cmd/files/files_fixture.h"
#include "lib/access/checked_path_fixture.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ContentHash, MatchesSipHash13OverLengthPrefixedBytes) {
  // Values from Python's hash of bytes (SipHash-1-3, zero key) over LE64(len) ‖ bytes.
  struct Case {
    std::string bytes;
    std::uint64_t hash;
  };
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(static_cast<char>(i));
  const Case cases[] = {
      {"", 13646096770106105413ULL},
      {"hello", 9754003402134539932ULL},
      {twenty, 13297209148664902849ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_hash(c.bytes), c.hash) << c.bytes.size();
  }
}

TEST(PathKey, ComparesComponentByComponent) {
  EXPECT_EQ(path_key("/a//b/"), path_key("/a/b"));
  EXPECT_EQ(path_key("/a/./b"), path_key("/a/b"));
  EXPECT_NE(path_key("/a/B"), path_key("/a/b"));
  EXPECT_NE(path_key("/a/../b"), path_key("/b"));  // ".." is a name here, not resolved
  EXPECT_EQ(path_key("a/b").native(), "a/b");
}

using TextFiles = FilesFixture;

TEST_F(TextFiles, ReadFileGivesTheExactTextOrTheError) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string reply;
  };
  const Case cases[] = {
      {"bom.txt", "\xEF\xBB\xBFhi", "ok: " + quoted("\xEF\xBB\xBFhi")},
      {"crlf.txt", "a\r\nb\r\n", "ok: \"a\\r\\nb\\r\\n\""},
      {"empty.txt", "", "ok: \"\""},
      {"latin1.txt", "\xE9", "error: stream did not contain valid UTF-8"},
      // Files longer than one read (256 KiB): a character across the place where a read ends, a bad
      // byte or a cut character after the first read.
      {"split.txt", std::string(262143, 'a') + "\xC3\xA9\"" + std::string(270000, 'b'),
       "ok: " + quoted(std::string(262143, 'a') + "\xC3\xA9\"" + std::string(270000, 'b'))},
      {"late_bad.txt", std::string(270000, 'a') + "\xFF" + std::string(270000, 'b'),
       "error: stream did not contain valid UTF-8"},
      {"late_cut.txt", std::string(540000, 'a') + "\xE2\x82", "error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(docs() / c.name, c.bytes);
    EXPECT_EQ(call_path("read_file", (docs() / c.name).string()), c.reply) << c.name;
  }
  EXPECT_EQ(call_path("read_file", docs().string()), "error: Is a directory (os error 21)");
  EXPECT_EQ(call_path("read_file", (docs() / "missing.txt").string()),
            "error: No such file or directory (os error 2)");
}

TEST_F(TextFiles, ReadFileRefusesAFifoInsteadOfBlocking) {
  const fs::path fifo = docs() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(call_path("read_file", fifo.string()), "error: Invalid argument (os error 22)");
}

TEST_F(TextFiles, BinaryGuardRefusesSignaturesAndEarlyNulBytes) {
  std::string nul_8191(8191, 'a');
  nul_8191 += '\0';
  std::string nul_8192(8192, 'a');
  nul_8192 += '\0';
  struct Case {
    std::string name;
    std::string bytes;
    bool refused;
  };
  const Case cases[] = {
      {"a.png", std::string("\x89PNG\r\n\x1a\n", 8) + "data", true},
      {"a.jpg", "\xFF\xD8\xFF\xE0", true},
      {"a.gif", "GIF89a....", true},
      {"b.gif", "GIF87a....", true},
      {"a.webp", "RIFF\x10\x11\x12\x13WEBPVP8 ", true},
      {"a.pdf", "%PDF-1.7\n", true},
      {"a.zip", std::string("PK\x03\x04", 4) + "zz", true},
      {"utf16.txt", std::string("h\0i\0", 4), true},
      {"nul8191.txt", nul_8191, true},
      {"nul8192.txt", nul_8192, false},
      {"riff.txt", "RIFF1234WAVE", false},
      {"empty.txt", "", false},
      {"plain.txt", "just text", false},
  };
  for (const auto& c : cases) {
    const fs::path file = docs() / c.name;
    write_file(file, c.bytes);
    json::Value extra = {{"content", "new text"}};
    const std::string reply = call_path("write_file", file.string(), extra);
    if (c.refused) {
      EXPECT_EQ(reply, "error: Refusing to overwrite binary file " + file.string() + " with text") << c.name;
      EXPECT_EQ(read_file(file), c.bytes) << c.name;
      EXPECT_FALSE(fixture_.app.files.own_writes.find(file)) << c.name;
    } else {
      EXPECT_EQ(reply, "ok: null") << c.name;
      EXPECT_EQ(read_file(file), "new text") << c.name;
    }
  }
}

TEST_F(TextFiles, RefusalNamesTheLinkTarget) {
  const fs::path image = docs() / "real.png";
  write_file(image, std::string("\x89PNG\r\n\x1a\n", 8));
  fs::create_symlink(image, docs() / "alias.txt");
  EXPECT_EQ(call_path("write_file", (docs() / "alias.txt").string(), {{"content", "x"}}),
            "error: Refusing to overwrite binary file " + image.string() + " with text");
}

TEST_F(TextFiles, WritesThroughLinksToTheirTargets) {
  const fs::path real = docs() / "real.md";
  write_file(real, "old");
  fs::create_symlink("real.md", docs() / "link.md");  // relative target
  EXPECT_EQ(call_path("write_file", (docs() / "link.md").string(), {{"content", "via link"}}), "ok: null");
  EXPECT_EQ(read_file(real), "via link");
  EXPECT_TRUE(fs::is_symlink(docs() / "link.md"));

  fs::create_symlink(docs() / "later.md", docs() / "dangling.md");
  EXPECT_EQ(call_path("write_file", (docs() / "dangling.md").string(), {{"content", "created"}}), "ok: null");
  EXPECT_EQ(read_file(docs() / "later.md"), "created");
  EXPECT_TRUE(fs::is_symlink(docs() / "dangling.md"));
}

TEST_F(TextFiles, KeepsThePermissionBits) {
  const fs::path file = docs() / "private.md";
  write_file(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(call_path("write_file", file.string(), {{"content", "new"}}), "ok: null");
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(file), "new");
}

// The temporary file beside a document is named after it: a name up to the limit of one name
// is saved all the same.
TEST_F(TextFiles, SavesANameAsLongAsANameMayBe) {
  for (const std::size_t length : {std::size_t{246}, std::size_t{250}, std::size_t{255}}) {
    const fs::path file = docs() / (std::string(length - 3, 'n') + ".md");
    EXPECT_EQ(call_path("write_file", file.string(), {{"content", "long"}}), "ok: null") << length;
    EXPECT_EQ(read_file(file), "long") << length;
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(docs())) entries += entry.path().filename().native().size() >= 246;
    EXPECT_EQ(entries, 1u) << length;
    fs::remove(file);
  }
}

TEST_F(TextFiles, MissingFolderFailsButTheRecordStays) {
  const fs::path file = docs() / "no-such-folder" / "a.md";
  EXPECT_EQ(call_path("write_file", file.string(), {{"content", "lost"}}),
            "error: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(file.parent_path()));
  auto entry = fixture_.app.files.own_writes.find(file);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->hash, content_hash("lost"));
}

TEST_F(TextFiles, RecordsEachSaveUnderItsKey) {
  // A new file: the key is the path as written, since there was nothing to canonicalise.
  const std::string fresh = docs().string() + "//fresh.md";
  EXPECT_EQ(call_path("write_file", fresh, {{"content", "one"}}), "ok: null");
  auto first = fixture_.app.files.own_writes.find(docs() / "fresh.md");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->hash, content_hash("one"));
  // Saving again replaces the entry's time; the hash of equal bytes stays.
  EXPECT_EQ(call_path("write_file", (docs() / "fresh.md").string(), {{"content", "one"}}), "ok: null");
  auto second = fixture_.app.files.own_writes.find(docs() / "fresh.md");
  ASSERT_TRUE(second);
  EXPECT_GE(second->recorded, first->recorded);
  EXPECT_EQ(second->hash, content_hash("one"));
}

TEST(OwnWritesRecord, PrunesOnlyAboveTheLimitAndOnlyOldEntries) {
  TempDir dir;
  const auto now = OwnWrites::Clock::now();
  OwnWrites record;
  for (int i = 0; i < 255; ++i) record.record(dir / ("old" + std::to_string(i)), 1, now - 60s);
  record.record(dir / "young", 2, now - 59s - 900ms);
  ASSERT_EQ(record.size(), 256u);
  // 256 entries: nothing goes, however old.
  record.record(dir / "new1", 3, now);
  EXPECT_EQ(record.size(), 257u);
  // 257: entries aged 60 s or more go before the new one is added; 59.9 s stays.
  record.record(dir / "new2", 4, now);
  EXPECT_EQ(record.size(), 3u);
  EXPECT_TRUE(record.find(dir / "young"));
  EXPECT_TRUE(record.find(dir / "new1"));
  EXPECT_TRUE(record.find(dir / "new2"));
}

// The watch's read after a save spends its record, whatever the bytes it found, unless the read
// began before the save's bytes were in place; and a record no read spent ends after its bound.
TEST(OwnWritesRecord, IsSpentByTheFirstReadAfterTheSaveLanded) {
  using Clock = OwnWrites::Clock;
  using enum OwnWrites::SavedRead;
  struct Case {
    std::string name;
    bool landed;                   // the save's bytes are in place
    Clock::duration read_started;  // from the landing (or the record when none)
    std::uint64_t read_hash;
    Clock::duration age;           // of the record when read
    OwnWrites::SavedRead found;
    bool stays;
  };
  const Case cases[] = {
      {"the saved bytes", true, 1ms, 7, 10ms, OwnSave, false},
      {"the saved bytes, read as they landed", true, -1ms, 7, 10ms, OwnSave, false},
      {"other bytes read after the landing", true, 1ms, 8, 10ms, SaveOverwritten, false},
      {"other bytes read before the landing", true, -1ms, 8, 10ms, SaveUnderWay, true},
      {"other bytes, the save never landed", false, 1ms, 8, 10ms, SaveUnderWay, true},
      {"the saved bytes past the bound", true, 1ms, 7, OwnWrites::kSpendWithin, NoSave, false},
      {"other bytes past the bound, never landed", false, 1ms, 8, OwnWrites::kSpendWithin, NoSave, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    OwnWrites record;
    const auto recorded = Clock::now();
    const fs::path key = record.record(dir / "a", 7, recorded);
    if (c.landed) record.landed(key, 7, recorded + 2ms);
    const auto read_started = recorded + (c.landed ? 2ms : 0ms) + c.read_started;
    // Another spelling of the same path is the same key.
    EXPECT_EQ(record.spend(dir.path().string() + "//a", c.read_hash, read_started, recorded + c.age), c.found) << c.name;
    EXPECT_EQ(record.find(dir / "a").has_value(), c.stays) << c.name;
  }
  OwnWrites record;
  EXPECT_EQ(record.spend(dir / "a", 7, Clock::now(), Clock::now()), NoSave);
}

// A read-only file must be refused, though rename would replace it: checked as a user that is
// not root, since root may write anything.
TEST_F(TextFiles, RefusesAReadOnlyTargetAsAnOrdinaryUser) {
  const fs::path file = docs() / "locked.md";
  write_file(file, "keep");
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  for (const fs::path& folder : {scratch_.path(), base(), home(), docs()}) ::chmod(folder.c_str(), 0777);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) _exit(3);
    auto path = passed_arg<AccessKind::Write>(fixture_.app.access.gate, fixture_.shell, file.string());
    if (!path) _exit(1);
    auto written = torvane::write_file(fixture_.app.files.own_writes, **path, "changed");
    _exit(!written && written.error().message == "Permission denied (os error 13)" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(file), "keep");
}

TEST_F(TextFiles, GateRefusalsComeBackUnchanged) {
  // A dot-name below home needs a grant; with no answer queued the prompt is cancelled.
  const fs::path secret = home() / ".secret";
  write_file(secret, "x");
  const std::string denied = "error: Access to " + secret.string() + " was denied.";
  EXPECT_EQ(call_path("read_file", secret.string()), denied);
  EXPECT_EQ(call_path("write_file", secret.string(), {{"content", "y"}}), denied);
  EXPECT_EQ(read_file(secret), "x");
  EXPECT_FALSE(fixture_.app.files.own_writes.find(secret));
}

}  // namespace
}  // namespace torvane::testing
