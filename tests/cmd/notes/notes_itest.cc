// The notes commands end to end through the headless driver over a scratch data folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/driver.h"

namespace torvane {
namespace {

using testing::read_file;
using testing::run_driver;
using testing::TempDir;
using testing::write_file;

// The text spells out each field in the order the store writes them, so one constant serves as the
// saved input, the expected `load_tab` reply and the expected bytes of the file.
constexpr const char* kTabA =
    R"({"title":"A","content":"alpha","file_path":"","is_dirty":true,"group":"g","color":null,"threads":[{"id":"t","from":1,"to":3,"selected_text":"lp","description":"","messages":[{"id":"m","body":"b","created_at":5}],"created_at":7}],"highlights":[{"from":0,"to":1,"color":"yellow"}],"images":{"i.png":"data"}})";

// Moves access and modification time one hour back, so that a file just written counts as stale to
// the prune. A failed ASSERT returns from this helper only; the calling test goes on and records
// the failure.
void make_old(const std::filesystem::path& path) {
  auto then = std::chrono::system_clock::now() - std::chrono::hours(1);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(then);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class NotesDriver : public ::testing::Test {
 protected:
  // Runs within one test share `root_`, so a later run starts from the files an earlier one left.
  testing::DriverRun run(const std::vector<std::string>& lines) {
    return run_driver(lines, {{"APPDATA", root_.path().string()}, {"TORVANE_NO_KEYRING", "1"}});
  }
  // The driver is given `root_` as APPDATA, and its files are expected in the `torvane` folder
  // below that.
  std::filesystem::path data() const { return root_.path() / "torvane"; }
  std::filesystem::path tab(const std::string& id) const {
    return data() / "tabs" / (id + ".json");
  }

  TempDir root_;
};

TEST_F(NotesDriver, SavedTabsComeBackAndPruneTakesOnlyStaleUnindexedFiles) {
  // The tab is spliced in as raw JSON; the closing braces end `args` and the command.
  const std::string save_a = std::string(R"({"cmd":"save_tab","args":{"id":"A","tab":)") + kTabA + "}}";
  auto first = run({
      save_a,
      R"({"cmd":"save_tabs_bulk","args":{"tabs":[{"id":"C","tab":["C","c","",false]},["D",{"title":"D","content":"d","file_path":"/d.md","is_dirty":false}]]}})",
      R"({"cmd":"load_tab","args":{"id":"A"}})",
      R"({"cmd":"load_tab","args":{"id":"nothing"}})",
      R"({"cmd":"save_session_index","args":{"index":[{"id":"A","title":"A","file_path":"","keep":{"z":1,"a":2}}]}})",
      R"({"cmd":"load_session_index"})",
  });
  ASSERT_EQ(first.exit_code, 0);
  ASSERT_EQ(first.lines.size(), 6u);
  EXPECT_EQ(first.lines[0], R"({"ok":null})");
  EXPECT_EQ(first.lines[1], R"({"ok":null})");
  EXPECT_EQ(first.lines[2], std::string(R"({"ok":)") + kTabA + "}");
  // An id without a tab file is answered with null, not with an error.
  EXPECT_EQ(first.lines[3], R"({"ok":null})");
  EXPECT_EQ(first.lines[4], R"({"ok":null})");
  // The fields left out of the saved entry come back as null, while the unknown `keep` survives
  // behind them with its keys sorted: {"z":1,"a":2} returns as {"a":2,"z":1}.
  EXPECT_EQ(first.lines[5],
            R"({"ok":[{"id":"A","title":"A","file_path":"","group":null,"color":null,"category_id":null,"type":null,"shell_profile":null,"keep":{"a":2,"z":1}}]})");
  EXPECT_EQ(read_file(tab("A")), kTabA);

  // A and C were written an hour ago; D just now.
  make_old(tab("A"));
  // D keeps its fresh time. That gives one file for each case: A is old but indexed, C is old and
  // unindexed, D is unindexed but new. Only C meets both conditions, hence the count of 1 below.
  make_old(tab("C"));
  auto second = run({R"({"cmd":"prune_tab_files"})", R"({"cmd":"load_tab","args":{"id":"C"}})"});
  ASSERT_EQ(second.lines.size(), 2u);
  EXPECT_EQ(second.lines[0], R"({"ok":1})");
  EXPECT_EQ(second.lines[1], R"({"ok":null})");
  EXPECT_TRUE(std::filesystem::exists(tab("A")));
  EXPECT_FALSE(std::filesystem::exists(tab("C")));
  EXPECT_TRUE(std::filesystem::exists(tab("D")));
}

TEST_F(NotesDriver, AnUnreadableIndexIsKeptAsideAndPrunesNothing) {
  std::filesystem::create_directories(data() / "tabs");
  const std::string broken = R"([{"id":"A","title":"A"}])";  // no file_path: unreadable
  write_file(data() / "session_index.json", broken);
  write_file(tab("A"), kTabA);
  write_file(tab("B"), kTabA);
  // Both files are made old so that age cannot be what saves them; a count of 0 must then come
  // from the state of the index.
  make_old(tab("A"));
  make_old(tab("B"));

  auto run_1 = run({
      R"({"cmd":"prune_tab_files"})",
      R"({"cmd":"load_session_index"})",
      R"({"cmd":"save_session_index","args":{"index":[{"id":"B","title":"B","file_path":""}]}})",
      R"({"cmd":"prune_tab_files"})",
  });
  ASSERT_EQ(run_1.lines.size(), 4u);
  EXPECT_EQ(run_1.lines[0], R"({"ok":0})");
  // The page is shown an empty list rather than an error, so its next save knows nothing of A.
  EXPECT_EQ(run_1.lines[1], R"({"ok":[]})");
  EXPECT_EQ(run_1.lines[2], R"({"ok":null})");
  // The page saved what it was shown of a lost index: A was never let go.
  EXPECT_EQ(run_1.lines[3], R"({"ok":0})");
  EXPECT_TRUE(std::filesystem::exists(tab("A")));
  EXPECT_TRUE(std::filesystem::exists(tab("B")));

  // The damaged index, and a copy naming the tab files the run found beside it.
  std::vector<std::string> aside;
  for (const auto& item : std::filesystem::directory_iterator(data())) {
    if (item.path().filename().string().starts_with("session_index.json.bad-")) {
      aside.push_back(read_file(item.path()));
    }
  }
  // Two files are expected: the broken text itself and the copy that also names the tab files.
  ASSERT_EQ(aside.size(), 2u);
  // A directory is listed in no particular order, so the swap puts the broken text at 1 and the
  // copy at 0.
  if (aside[0] == broken) std::swap(aside[0], aside[1]);
  EXPECT_EQ(aside[1], broken);
  // The broken text names A alone. Finding B as well shows that the copy took its ids from the tab
  // files.
  for (const char* named : {R"("id":"A")", R"("id":"B")"}) EXPECT_NE(aside[0].find(named), std::string::npos) << aside[0];
  EXPECT_TRUE(read_file(data() / "session_index.json").starts_with(R"([{"id":"B")"));

  // The next run reads the page's index whole, and still keeps what the lost one held.
  auto run_2 = run({R"({"cmd":"prune_tab_files"})"});
  // A is old and missing from the readable index [B], so without the record set aside this prune
  // would count 1.
  ASSERT_EQ(run_2.lines.size(), 1u);
  EXPECT_EQ(run_2.lines[0], R"({"ok":0})");
  EXPECT_TRUE(std::filesystem::exists(tab("A")));
}

// Process ids repeat across runs under a fresh id namespace (containers, sandboxes). As PID 1
// the program meets temp names of its own id: leftovers of an earlier run, which start-up
// removes, and names a same-id writer of another namespace holds (its lock), which start-up
// leaves and the saves skip.
TEST_F(NotesDriver, SavesAsProcessOneGetPastTempNamesOfTheirOwnId) {
  // Making a process id namespace needs rights that some machines withhold, so the command is
  // tried once before anything is set up.
  if (std::system("unshare -pf true > /dev/null 2>&1") != 0) GTEST_SKIP() << "no process id namespaces here";
  std::filesystem::create_directories(data() / "tabs");
  // `held` says whether the test locks the file, and so whether it must still be there after the
  // run.
  struct Leftover {
    std::filesystem::path path;
    bool held;
  };
  std::vector<Leftover> leftovers;
  // For counters 0 to 5 the index names are all held, the category names only at 0, 2 and 4, and
  // the tab names never. The index save thus has six taken names to get past, while the other two
  // saves meet some or none.
  for (int counter = 0; counter < 6; ++counter) {
    const std::string ending = ".tmp-1-" + std::to_string(counter);
    leftovers.push_back({data() / (".session_index.json" + ending), true});
    leftovers.push_back({data() / (".categories.json" + ending), counter % 2 == 0});
    leftovers.push_back({data() / "tabs" / (".A.json" + ending), false});
  }
  std::vector<int> locks;
  for (const Leftover& leftover : leftovers) {
    write_file(leftover.path, "stale");
    if (!leftover.held) continue;
    // A flock lasts while its open file lives, so the descriptors are collected and closed only at
    // the end. O_CLOEXEC keeps the shell and driver started below from inheriting them.
    locks.push_back(::open(leftover.path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(locks.back(), LOCK_EX), 0);
  }
  const std::vector<std::string> lines = {
      R"({"cmd":"save_session_index","args":{"index":[{"id":"A","title":"A","file_path":""}]}})",
      std::string(R"({"cmd":"save_tab","args":{"id":"A","tab":)") + kTabA + "}}",
      R"({"cmd":"save_categories","args":{"data":{"categories":[],"active_id":null}}})",
  };
  // Input and output get a folder of their own, so that they do not mix with the data folder under
  // test.
  TempDir io;
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  write_file(io / "in", input);
  // `unshare -f` forks, and the child becomes process 1 of the new namespace. `env` then replaces
  // itself with the driver, which therefore keeps id 1.
  const std::string command = "unshare -pf env APPDATA=" + testing::shell_quote(root_.path().string()) +
                              " TORVANE_NO_KEYRING=1 " + testing::shell_quote(TORVANE_CMD_PATH) + " < " +
                              testing::shell_quote((io / "in").string()) + " > " + testing::shell_quote((io / "out").string());
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_file(io / "out"), "{\"ok\":null}\n{\"ok\":null}\n{\"ok\":null}\n");
  EXPECT_TRUE(read_file(data() / "session_index.json").starts_with(R"([{"id":"A")"));
  EXPECT_EQ(read_file(tab("A")), kTabA);
  EXPECT_TRUE(read_file(data() / "categories.json").starts_with(R"({"categories":[])"));
  for (const Leftover& leftover : leftovers) {
    // Existence must equal `held`: unlocked leftovers are removed, locked ones stay, and their
    // text shows that no save wrote through them.
    EXPECT_EQ(std::filesystem::exists(leftover.path), leftover.held) << leftover.path;
    if (leftover.held) {
      EXPECT_EQ(read_file(leftover.path), "stale") << leftover.path;
    }
  }
  for (int fd : locks) ::close(fd);
}

TEST_F(NotesDriver, MalformedArgumentsAreRefusedBeforeAnythingIsWritten) {
  // Each bad command fails at a different place: the second index entry is a string, the second
  // bulk item has no `tab`, a thread starts at -1, and an id contains a dot.
  auto refused = run({
      R"({"cmd":"save_session_index","args":{"index":[{"id":"A","title":"A","file_path":""},"x"]}})",
      R"({"cmd":"save_tabs_bulk","args":{"tabs":[{"id":"E","tab":["E","e","",false]},{"id":"F"}]}})",
      R"({"cmd":"save_tab","args":{"id":"G","tab":{"title":"G","content":"g","file_path":"","is_dirty":false,"threads":[{"id":"t","from":-1,"to":0,"selected_text":""}]}}})",
      R"({"cmd":"load_tab","args":{"id":"a.b"}})",
      R"({"cmd":"delete_tab","args":{"id":"E"}})",
  });
  ASSERT_EQ(refused.lines.size(), 5u);
  EXPECT_EQ(refused.lines[0],
            R"({"error":"invalid args `index` for command `save_session_index`: invalid type: string \"x\", expected struct TabMeta"})");
  EXPECT_EQ(refused.lines[1],
            R"({"error":"invalid args `tabs` for command `save_tabs_bulk`: missing field `tab`"})");
  EXPECT_EQ(refused.lines[2],
            R"({"error":"invalid args `tab` for command `save_tab`: invalid value: integer `-1`, expected u64"})");
  // The id rule reports its own message, without the `invalid args` prefix of the argument errors
  // above.
  EXPECT_EQ(refused.lines[3],
            R"({"error":"invalid id: only A-Z, a-z, 0-9, '_' and '-' are allowed"})");
  // Deleting E succeeds although it has no file, so a missing tab is no error here.
  EXPECT_EQ(refused.lines[4], R"({"ok":null})");
  EXPECT_FALSE(std::filesystem::exists(data() / "session_index.json"));
  // E was well formed and came before the faulty F, so its absence shows that a bulk save checks
  // the whole list before writing the first tab.
  EXPECT_FALSE(std::filesystem::exists(tab("E")));
  EXPECT_FALSE(std::filesystem::exists(tab("G")));
}

}  // namespace
}  // namespace torvane
