// The session index on real files: the merge that keeps agents' notes, the cache after failed
// writes, and a broken file kept aside instead of being overwritten.
#include "cmd/notes/session_index.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/notes/notes_fixture.h"
#include "support/env_data_folder.h"

namespace torvane {
namespace {

using testing::read_file;
using testing::write_file;

// Title and id are the same and the path is empty, which makes the entry a note rather than a file
// tab.
TabMeta entry(std::string id) { return TabMeta{.id = id, .title = id, .file_path = ""}; }

// Order and duplicates are kept, so comparing the result checks both.
std::vector<std::string> ids(const std::vector<TabMeta>& list) {
  std::vector<std::string> out;
  for (const auto& meta : list) out.push_back(meta.id);
  return out;
}

// The paths come in directory order, which is unspecified; a caller expecting several must sort
// before comparing.
std::vector<std::filesystem::path> set_aside_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    if (item.path().filename().string().starts_with("session_index.json.bad-")) {
      out.push_back(item.path());
    }
  }
  return out;
}

class SessionIndex : public testing::NotesFixture {
 protected:
  // The base class is constructed first, so `data()` can be used in this initializer.
  NotesState state_{DataFolder(data())};
};

TEST_F(SessionIndex, MergeKeepsAnAgentsNoteUntilThePageSavesIt) {
  // An agent created B: appended to the cached index [A, B] and remembered.
  ASSERT_TRUE(write_session_index(state_, {entry("A"), entry("B")}));
  state_.agent_created_tab_ids.insert("B");

  // The page does not know B yet. B is in the agent's set and in the cache, so it is appended, and
  // it stays in the set for the next save.
  ASSERT_TRUE(save_session_index_merged(state_, {entry("A")}));
  EXPECT_EQ(ids(*parse_session_index(read_file(index()))), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(state_.agent_created_tab_ids.contains("B"));

  // Now the page lists B itself: its order is taken as given and B leaves the set. From then on B
  // is an ordinary entry, which the save of [A] below drops.
  ASSERT_TRUE(save_session_index_merged(state_, {entry("B"), entry("A")}));
  EXPECT_EQ(ids(*parse_session_index(read_file(index()))), (std::vector<std::string>{"B", "A"}));
  EXPECT_TRUE(state_.agent_created_tab_ids.empty());

  ASSERT_TRUE(save_session_index_merged(state_, {entry("A")}));
  EXPECT_EQ(read_file(index()), serialize_tab_metas({entry("A")}));
  EXPECT_EQ(ids(*state_.session_index_cache), (std::vector<std::string>{"A"}));
}

TEST_F(SessionIndex, MergeAppendsEveryCachedEntryOfAnAgentsIdInCacheOrder) {
  set_cached_session_index(state_, {entry("C"), entry("X"), entry("C"), entry("D")});
  // The cases differ by id: D is also in the page's list, C is cached twice, E has no cached
  // entry, and the cached X is not an agent's.
  state_.agent_created_tab_ids = {"C", "D", "E"};
  ASSERT_TRUE(save_session_index_merged(state_, {entry("D"), entry("P")}));
  // D appears once, from the page. Both C entries follow it, and X is dropped because neither the
  // page nor the set names it.
  EXPECT_EQ(ids(*state_.session_index_cache),
            (std::vector<std::string>{"D", "P", "C", "C"}));
  // Only D, which the page saved, leaves the set; E stays even though there was nothing to append
  // for it.
  EXPECT_EQ(state_.agent_created_tab_ids, (std::unordered_set<std::string>{"C", "E"}));
}

TEST_F(SessionIndex, AFailedWriteUnloadsTheCacheButTheSetStaysMerged) {
  write_file(index(), serialize_tab_metas({entry("A"), entry("B")}));
  state_.agent_created_tab_ids = {"B", "Z"};
  // Makes the coming write of the index fail after the merge has already been worked out.
  block_next_atomic_write(index());
  auto saved = save_session_index_merged(state_, {entry("Z")});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "write session index: File exists (os error 17)");
  // With the cache unloaded, the next use has to read the file, which still holds [A, B].
  EXPECT_FALSE(state_.session_index_cache);
  // Z was in the page's list and leaves the set although the write failed; B was not and remains.
  EXPECT_EQ(state_.agent_created_tab_ids, (std::unordered_set<std::string>{"B"}));
  EXPECT_EQ(read_file(index()), serialize_tab_metas({entry("A"), entry("B")}));
}

TEST_F(SessionIndex, AnUncreatableDataFolderLeavesTheCacheAsItWas) {
  // The data folder lies below a regular file, so creating it fails with "Not a directory". This
  // failure comes before any write, which is why the cache keeps its entry here, unlike after a
  // failed write.
  NotesState state{DataFolder(root_.path() / "file" / "torvane")};
  write_file(root_.path() / "file", "");
  set_cached_session_index(state, {entry("kept")});
  auto written = write_session_index(state, {entry("new")});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "create config dir: Not a directory (os error 20)");
  EXPECT_EQ(ids(*state.session_index_cache), (std::vector<std::string>{"kept"}));
}

TEST_F(SessionIndex, TheFirstWriterMakesAPrivateDataFolder) {
  std::filesystem::remove_all(data());
  ASSERT_TRUE(write_session_index(state_, {entry("A")}));
  // The comparison is exact: the owner has full access, group and others have none.
  EXPECT_EQ(std::filesystem::status(data()).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(ids(read_session_index(testing::env_data_folder())), (std::vector<std::string>{"A"}));
}

TEST_F(SessionIndex, ReadingTellsMissingFromUnreadable) {
  EXPECT_EQ(read_session_index_file(testing::env_data_folder()).state, IndexFileState::Missing);
  // This is valid JSON, but the entry lacks `file_path`, and one such entry makes the whole index
  // unreadable.
  write_file(index(), R"([{"id":"a","title":"A"}])");
  EXPECT_EQ(read_session_index_file(testing::env_data_folder()).state, IndexFileState::Unreadable);
  EXPECT_TRUE(read_session_index(testing::env_data_folder()).empty());
  write_file(index(), "[]");
  EXPECT_EQ(read_session_index_file(testing::env_data_folder()).state, IndexFileState::Read);
  std::filesystem::remove(index());
  // A folder in the index's place exists but cannot be read as a file, so it must not be reported
  // as Missing.
  std::filesystem::create_directories(index());
  EXPECT_EQ(read_session_index_file(testing::env_data_folder()).state, IndexFileState::Unreadable);
}

TEST_F(SessionIndex, ABrokenIndexIsMovedAsideBeforeItIsReplaced) {
  // The repeated `id` key alone makes this index unreadable.
  const std::string broken = R"([{"id":"a","title":"A","file_path":"","id":"b"}])";
  write_file(index(), broken);
  ASSERT_TRUE(write_session_index(state_, {entry("new")}));
  EXPECT_EQ(read_file(index()), serialize_tab_metas({entry("new")}));
  auto aside = set_aside_files(data());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), broken);

  // A second broken file in the same second does not replace the first one set aside.
  write_file(index(), "not json");
  ASSERT_TRUE(write_session_index(state_, {entry("newer")}));
  auto both = set_aside_files(data());
  ASSERT_EQ(both.size(), 2u);
  std::vector<std::string> contents{read_file(both[0]), read_file(both[1])};
  // Sorting makes the order certain: "[" comes before "n", so the first broken text precedes "not
  // json".
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{broken, "not json"}));

  // A readable index is simply replaced.
  ASSERT_TRUE(write_session_index(state_, {entry("last")}));
  // The count stays at 2 because the index being replaced was readable.
  EXPECT_EQ(set_aside_files(data()).size(), 2u);
}

}  // namespace
}  // namespace torvane
