/*
 * Checks how the categories record is parsed, written, loaded and saved, both through the
 * functions and through the app's commands. Each test works in a scratch folder that APPDATA and
 * HOME point to, so the file is found as in the running app. Loading answers the empty record when
 * the file is missing or unreadable; saving writes every key in a fixed order and first keeps a
 * broken file aside. The load command also registers folder roots with the access gate, which
 * reading the file by function does not do.
 */
#include "cmd/categories/categories.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "lib/access/path_grants.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"
#include "support/env_data_folder.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Keys without a value are written as null or empty and not left out, so this is also the exact
// text of a saved empty record.
constexpr std::string_view kEmptyRecord =
    R"({"categories":[],"active_id":null,"active_tabs":{},"folders":[],"ui":null})";

// The environment belongs to the whole process, so the destructor clears both variables again for
// the tests that follow.
class Categories : public ::testing::Test {
 protected:
  Categories() {
    ::setenv("APPDATA", (base() / "appdata").c_str(), 1);
    ::setenv("HOME", (base() / "home").c_str(), 1);
    fs::create_directories(base() / "home");
  }
  ~Categories() override {
    ::unsetenv("APPDATA");
    ::unsetenv("HOME");
  }
  // Resolves links in the scratch path, so that roots reported by the gate compare equal even
  // where the temporary folder is reached through a link.
  fs::path base() const { return fs::canonical(scratch_.path()); }
  fs::path data() const { return base() / "appdata" / "torvane"; }
  fs::path file() const { return data() / "categories.json"; }
  // Writes the text as it is, past the serializer, so a test can store a broken file.
  void store(const std::string& text) {
    fs::create_directories(data());
    write_file(file(), text);
  }

  testing::TempDir scratch_;
};

TEST_F(Categories, WithoutAFileTheEmptyRecordIsAnsweredAndNothingIsCreated) {
  testing::AppFixture app;
  EXPECT_EQ(app.call("load_categories", "{}"), "ok: " + std::string(kEmptyRecord));
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(Categories, ReaderTable) {
  const CategoryDef work{"w", "Work", "#f00"};
  struct Case {
    std::string text;
    std::optional<CategoriesData> data;  // none: unreadable
  };
  CategoriesData one;
  one.categories = {work};
  CategoriesData linked;
  linked.folders = {FolderLink{.id = "l", .group = "g", .root = "/r"}};
  CategoriesData tabs;
  tabs.active_tabs = {{"w", "second"}};
  CategoriesData empty_ui;
  // An empty object or array gives a panel state with default values, which is not the same as
  // having none.
  empty_ui.ui = WorkspaceUi{};
  CategoriesData full;
  full.active_id = "w";
  full.folders = {FolderLink{"l", "w", "g", "/r", true, false}};
  full.ui = WorkspaceUi{true, false, "/r/a.md"};
  // A record may be an object or an array in field order. Arrays may leave out trailing fields
  // that have a default, so a folder link needs four of its six, while elements past the last are
  // refused. Objects may hold unknown keys but not a known key twice; in the active_tabs map a
  // repeated key is allowed and the last one wins. A byte order mark, text after the value and
  // invalid UTF-8 each make the whole file unreadable.
  const Case cases[] = {
      {R"({"categories":[]})", CategoriesData{}},
      {R"( [[["w","Work","#f00"]],null] )", one},
      {R"([[["w","Work","#f00"]]])", std::nullopt},  // active_id cannot be left out
      {R"({"categories":[],"folders":[{"id":"l","group":"g","root":"/r"}]})", linked},
      {R"({"categories":[],"folders":[["l",null,"g","/r"]]})", linked},
      {R"({"categories":[],"folders":[["l","g","/r"]]})", std::nullopt},
      {R"({"folders":[{"id":"l","group":"g","root":"/r"}]})", std::nullopt},
      {R"({"categories":[],"folders":[{"id":"l","group":"g"}]})", std::nullopt},
      {R"({"categories":[],"active_tabs":{"w":"first","w":"second"}})", tabs},
      {R"({"categories":[],"ui":{}})", empty_ui},
      {R"({"categories":[],"ui":[]})", empty_ui},
      {R"({"categories":[],"categories":[]})", std::nullopt},
      {R"({"categories":[{"id":"w","name":"Work","color":"#f00","icon":"x"}],"extra":[1]})", one},
      {R"({"categories":[["w","Work","#f00","more"]]})", std::nullopt},
      {R"({"categories":[],"active_id":"w","folders":[{"id":"l","category_id":"w","group":"g",)"
       R"("root":"/r","show_noise":true,"show_dot":false}],"ui":[true,false,"/r/a.md"]})",
       full},
      {R"({"categories":[],"folders":[{"id":"l","group":"g","root":"/r","show_dot":1}]})",
       std::nullopt},
      {R"({"categories":[],"active_id":5})", std::nullopt},
      {"\xef\xbb\xbf{\"categories\":[]}", std::nullopt},
      {R"({"categories":[]} {})", std::nullopt},
      {"{\"categories\":[{\"id\":\"\xff\",\"name\":\"\",\"color\":\"\"}]}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto data = parse_categories_data(c.text);
    // On a mismatch the message adds the parser's error, if there is one, with its place in the
    // text.
    ASSERT_EQ(data.has_value(), c.data.has_value())
        << c.text << (data ? "" : ": " + data.error().placed_text());
    if (data) {
      EXPECT_EQ(*data, *c.data) << c.text;
    }
  }
}

TEST_F(Categories, ArgumentErrorsNameTheRecord) {
  testing::AppFixture app;
  struct Case {
    std::string data;
    std::string message;
  };
  // The errors give the record's name and its full number of fields, even where fewer would have
  // been accepted. An array that is too long has a text of its own, as the sixth element here
  // shows.
  const Case cases[] = {
      {R"({"folders":[]})", "missing field `categories`"},
      {R"("x")", "invalid type: string \"x\", expected struct CategoriesData"},
      {R"([[]])", "invalid length 1, expected struct CategoriesData with 5 elements"},
      {R"([[], null, {}, [], null, 1])", "invalid length 6, expected fewer elements in array"},
      {R"({"categories":[["w","Work"]]})", "invalid length 2, expected struct CategoryDef with 3 elements"},
      {R"({"categories":[],"folders":[["l",null,"g"]]})",
       "invalid length 3, expected struct FolderLink with 6 elements"},
      {R"({"categories":[],"ui":5})", "invalid type: integer `5`, expected struct WorkspaceUi"},
      {R"({"categories":[],"active_tabs":{"w":1}})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.call("save_categories", ("{\"data\":" + c.data + "}").c_str()),
              "error: invalid args `data` for command `save_categories`: " + c.message)
        << c.data;
  }
  // The arguments are refused before the command runs, so not even the data folder is made.
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(Categories, SaveWritesEveryKeyAndALoadGivesItBack) {
  testing::AppFixture app;
  // Fields that were not sent appear with their defaults: category_id null, show_noise false,
  // workspaces_open false and open_path null.
  const std::string saved =
      R"({"categories":[{"id":"w","name":"Work","color":"#f00"}],"active_id":null,)"
      R"("active_tabs":{"w":"t1"},"folders":[{"id":"l","category_id":null,"group":"g",)"
      R"("root":"/nowhere/r","show_noise":false,"show_dot":true}],)"
      R"("ui":{"panel_open":true,"workspaces_open":false,"open_path":null}})";
  // The same record in another form: keys in a different order, an unknown key, the category as an
  // array and optional fields left out. None of this may reach the file.
  const std::string sent =
      R"({"data":{"ui":{"panel_open":true},"folders":[{"root":"/nowhere/r","group":"g","id":"l",)"
      R"("show_dot":true,"unknown":1}],"active_tabs":{"w":"t1"},)"
      R"("categories":[["w","Work","#f00"]]}})";
  EXPECT_EQ(app.call("save_categories", sent.c_str()), "ok: null");
  EXPECT_EQ(read_file(file()), saved);
  EXPECT_EQ(app.call("load_categories", "{}"), "ok: " + saved);
}

TEST_F(Categories, ALoadRegistersEachRootInOrderASaveNone) {
  testing::AppFixture app;
  fs::create_directories(base() / "b");
  fs::create_directories(base() / "a");
  CategoriesData data;
  data.categories = {CategoryDef{"w", "Work", "#fff"}};
  // The order b, home, a, b is not alphabetical, so a sorted result would be noticed; it also
  // holds the protected home folder and one repeat.
  for (const auto& [id, root] : {std::pair{"1", base() / "b"}, std::pair{"2", base() / "home"},
                                  std::pair{"3", base() / "a"}, std::pair{"4", base() / "b"}}) {
    data.folders.push_back(FolderLink{.id = id, .group = "g", .root = root.string()});
  }
  ASSERT_TRUE(save_categories_file(CategoriesState(testing::env_data_folder()), data));
  // The gate may hold roots from elsewhere, so only those inside the scratch folder are counted.
  auto is_ours = [&](const std::string& root) { return root.starts_with(base().string()); };
  auto ours = [&] {
    std::vector<std::string> roots;
    for (const auto& root : app.app.access.gate.linked_roots()) {
      if (is_ours(root)) roots.push_back(root);
    }
    return roots;
  };
  EXPECT_TRUE(ours().empty());
  // Reads the file directly and gets all four links back: protected and repeated roots stay in the
  // record and are left out only when registering.
  EXPECT_EQ(read_categories_file(CategoriesState(testing::env_data_folder())), data);
  EXPECT_TRUE(ours().empty());  // the page's load registers them, not every reader of the file
  EXPECT_EQ(app.call("load_categories", "{}"), "ok: " + *serialize_categories_data(data));
  // The home folder is protected, and a repeated root is registered once.
  EXPECT_EQ(ours(), (std::vector<std::string>{(base() / "b").string(), (base() / "a").string()}));

  // An unreadable file registers nothing.
  store(R"({"folders":[{"id":"x","group":"g","root":")" + (base() / "c").string() + R"("}]})");
  // The folder exists, so a missing directory cannot be the reason why its root is not registered.
  fs::create_directories(base() / "c");
  EXPECT_EQ(read_categories_file(CategoriesState(testing::env_data_folder())).value_or(CategoriesData{}), CategoriesData{});
  EXPECT_EQ(app.call("load_categories", "{}"), "ok: " + *serialize_categories_data(CategoriesData{}));
  // The two roots from the first load stay; a failed load adds none and takes none away.
  EXPECT_EQ(ours().size(), 2u);
}

TEST_F(Categories, ABrokenFileIsKeptAsideBeforeASaveReplacesIt) {
  store("{not json");
  EXPECT_EQ(read_categories_file(CategoriesState(testing::env_data_folder())), CategoriesData{});
  EXPECT_EQ(read_file(file()), "{not json");  // a load never touches it
  ASSERT_TRUE(save_categories_file(CategoriesState(testing::env_data_folder()), CategoriesData{}));
  EXPECT_EQ(read_file(file()), kEmptyRecord);
  // The end of the kept file's name varies, so it is found by its start. Comparing the whole list
  // also shows that there is exactly one copy, with the old text unchanged.
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(data())) {
    if (entry.path().filename().string().starts_with("categories.json.bad-")) {
      kept.push_back(read_file(entry.path()));
    }
  }
  EXPECT_EQ(kept, std::vector<std::string>{"{not json"});
}

TEST_F(Categories, AFolderThatCannotBeMadeAnswersTheSystemText) {
  // With a plain file in the parent's place the data folder cannot be created. The system reports
  // this as error 20 on Linux, and the save must pass that text on.
  write_file(base() / "appdata", "a file where the data folder's parent belongs");
  auto saved = save_categories_file(CategoriesState(testing::env_data_folder()), CategoriesData{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Not a directory (os error 20)");
}

}  // namespace
}  // namespace torvane
