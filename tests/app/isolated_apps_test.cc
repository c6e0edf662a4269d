// Two applications in one process share no state: each area's state is its App's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/categories/categories.h"
#include "cmd/etapi/notes_read/workspaces.h"
#include "platform/keyring/keyring_fake.h"
#include "cmd/trust/runnables.h"
#include "util/json.h"
#include "support/app_fixture.h"
#include "support/scoped_env.h"
#include "support/store_saves.h"
#include "support/temp_dir.h"
#include "support/env_data_folder.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;

bool holds_root(PathGate& gate, const fs::path& root) {
  for (const auto& known : gate.linked_roots()) {
    if (known == root.string()) return true;
  }
  return false;
}

TEST(IsolatedApps, ShareNoGrantsNotesOrSearches) {
  testing::TempDir data_folder;
  testing::ScopedEnv appdata("APPDATA", data_folder.path().string());
  testing::AppFixture one;
  testing::AppFixture two;

  // A folder linked in the first application's workspaces is a root of its gate alone.
  const fs::path linked = data_folder.path() / "linked";
  fs::create_directories(linked);
  CategoriesData data;
  data.folders.push_back(FolderLink{.id = "1", .group = "g", .root = linked.string()});
  ASSERT_TRUE(save_categories_file(CategoriesState(testing::env_data_folder()), data));
  ASSERT_EQ(one.call("load_categories", "{}").substr(0, 4), "ok: ");
  EXPECT_TRUE(holds_root(one.app.access.gate, linked));
  EXPECT_FALSE(holds_root(two.app.access.gate, linked));

  // The session index the first application saved is held in its notes alone.
  ASSERT_EQ(one.call("save_session_index", R"({"index":[{"id":"A","title":"A","file_path":""}]})"), "ok: null");
  auto cached = [](testing::AppFixture& app) {
    return app.app.notes.with_lock([](NotesState& state) { return state.session_index_cache != nullptr; });
  };
  EXPECT_TRUE(cached(one));
  EXPECT_FALSE(cached(two));

  // A newer search number in one application cancels nothing in the other.
  const std::string tabs = R"(,"opts":{"query":"a","caseSensitive":true,"wholeWord":false,"useRegex":false},)"
                           R"("tabs":[{"id":"t","content":"a"}]})";
  auto cancelled = [&](testing::AppFixture& app, int gen) {
    const std::string reply = app.call("search_tabs", (R"({"gen":)" + std::to_string(gen) + tabs).c_str());
    EXPECT_EQ(reply.substr(0, 4), "ok: ") << reply;
    return reply.find(R"("cancelled":true)") != std::string::npos;
  };
  EXPECT_FALSE(cancelled(one, 9));
  EXPECT_FALSE(cancelled(two, 1));
  EXPECT_TRUE(cancelled(one, 1));
}

// Each application keeps every store in the data folder it was handed, never in the one the
// environment names, and its agent routes read the categories its commands saved.
TEST(IsolatedApps, EachKeepsToTheDataFolderItWasHanded) {
  testing::TempDir scratch;
  testing::ScopedEnv appdata("APPDATA", (scratch / "named").string());
  testing::ScopedEnv no_keyring("TORVANE_NO_KEYRING", "1");
  const fs::path one_data = scratch / "one" / "torvane";
  const fs::path two_data = scratch / "two" / "torvane";
  testing::AppFixture one{DataFolder(one_data)};
  testing::AppFixture two{DataFolder(two_data)};

  std::vector<testing::StoreCall> saves = testing::sound_store_saves();
  saves.push_back({"save_asset", R"({"dataBase64":"R0lGODlh","mime":"image/gif"})"});
  for (const auto& [name, args] : saves) {
    const std::string reply = one.call(name, args);
    EXPECT_TRUE(reply.starts_with("ok")) << name << ": " << reply;
  }
  for (const char* file : {"settings.json", "tabs/b1.json", "session_index.json", "categories.json", "ssh_profiles.json"}) {
    EXPECT_TRUE(fs::is_regular_file(one_data / file)) << file;
  }
  EXPECT_FALSE(fs::is_empty(one_data / "file_notes"));
  EXPECT_FALSE(fs::is_empty(one_data / "assets"));
  EXPECT_FALSE(fs::exists(scratch / "named"));
  EXPECT_FALSE(fs::exists(two_data / "categories.json"));

  // The other application reads its own folder, and the agent routes read through the state the
  // page's commands wrote.
  EXPECT_EQ(two.call("load_categories", "{}"), R"(ok: {"categories":[],"active_id":null,"active_tabs":{},"folders":[],"ui":null})");
  EXPECT_EQ(etapi::list_workspaces_body(*etapi_stores(one.app).categories).value_or("(failed)"),
            R"([{"id":null,"name":"Untitled","color":null},{"id":"w","name":"W","color":""}])");
  EXPECT_EQ(etapi::list_workspaces_body(*etapi_stores(two.app).categories).value_or("(failed)"),
            R"([{"id":null,"name":"Untitled","color":null}])");
}

TEST(IsolatedApps, ShareNoCredentialStoreOrSigningIdentity) {
  testing::TempDir data_folder;
  testing::ScopedEnv appdata("APPDATA", data_folder.path().string());
  testing::ScopedEnv no_keyring("TORVANE_NO_KEYRING", std::nullopt);
  auto failing = std::make_shared<testing::FakeBackend>();
  auto working = std::make_shared<testing::FakeBackend>();
  constexpr std::chrono::milliseconds deadline{1000};
  testing::AppFixture one(std::make_unique<CredentialStore>(failing, deadline));
  testing::AppFixture two(std::make_unique<CredentialStore>(working, deadline));

  // A store failure switches off the first application's store alone.
  failing->set_mode(testing::FakeBackend::Mode::StoreError);
  const char* profiles =
      R"({"profiles":[{"name":"db","host":"h","user":"u","port":22,"auth_type":"password","identity_file":"","password":"pw"}]})";
  EXPECT_EQ(one.call("save_ssh_profiles", profiles), "ok: null");
  EXPECT_TRUE(one.app.keyring->disabled());
  EXPECT_FALSE(two.app.keyring->disabled());
  EXPECT_EQ(two.call("save_ssh_profiles", profiles), "ok: null");
  EXPECT_EQ(working->at("ssh:u@h:22/db"), "pw");

  // The identity the first application made is cached in its state alone.
  ASSERT_EQ(one.call("identity_create", R"({"name":"Ada","organisation":"","email":""})").substr(0, 4), "ok: ");
  auto cached = [](testing::AppFixture& app) {
    std::lock_guard lock(app.app.identity.cache.mutex);
    return app.app.identity.cache.state;
  };
  EXPECT_EQ(cached(one), IdentityCacheState::Loaded);
  EXPECT_EQ(cached(two), IdentityCacheState::NotLoaded);
}

// A one-time grant lives in the trust state of the application that gave it: another one refuses
// the token, and its refusal leaves the grant where it was.
TEST(IsolatedApps, ShareNoOneTimeGrants) {
  testing::TempDir data_folder;
  testing::ScopedEnv appdata("APPDATA", data_folder.path().string());
  testing::AppFixture one;
  testing::AppFixture two;

  const std::string document = "```sh {run=inline}\nuptime\n```\n";
  const json::Value grant_args{
      {"content", document}, {"expectedDigest", extract_runnables(document).digest}, {"cmd", "uptime"}};
  const std::string granted = one.call("trust_allow_once", Body(grant_args));
  ASSERT_EQ(granted.substr(0, 5), "ok: \"") << granted;
  const std::string token = json::read_value(granted.substr(4)).value().get<std::string>();

  const json::Value run_args{
      {"id", "r"}, {"cmd", "uptime"},
      {"source", {{"kind", "document"}, {"content", document}, {"grant", token}}}};
  EXPECT_EQ(two.call("exec_stream", Body(run_args)),
            "error: Not run: this document's commands haven't been reviewed on this device. Run it "
            "again to review them.");
  std::lock_guard lock(one.app.trust.allow_once.mutex);
  EXPECT_TRUE(one.app.trust.allow_once.grants.contains(token));
}

}  // namespace
}  // namespace torvane
