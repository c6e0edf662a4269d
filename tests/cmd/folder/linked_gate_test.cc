// The gate's rule below a linked root: whatever a path command needs a grant for (a dot-name
// below the home folder, the data folder), a linked-folder command needs the same grant for,
// from a root at the home folder or at "/". And the roots the gate keeps: a link swapped during
// a registration never leaves a protected root registered, offered or granted.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/access/link_swapper.h"
#include "lib/access/path_grants.h"
#include "lib/access/path_norm.h"
#include "support/app_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

class LinkedGate : public ::testing::Test {
 protected:
  LinkedGate() {
    fs::create_directories(home() / ".ssh");
    write_file(home() / ".ssh" / "id_ed25519", "PRIVATE KEY");
    fs::create_directories(data());
    write_file(data() / "signing_identity.json", "{\"key\":\"PRIVATE\"}");
    fs::create_directories(hooks());
    write_file(hooks() / "pre-push", "#!/bin/sh\n");
    write_file(home() / "proj" / "notes.md", "ordinary\n");
  }

  fs::path base() const { return fs::canonical(scratch_.path()); }
  fs::path home() const { return base() / "home"; }
  // Below the home folder with no dot-name: only the data folder's own rule covers it.
  fs::path data() const { return home() / "appdata" / "torvane"; }
  fs::path hooks() const { return home() / "proj" / ".git" / "hooks"; }

  // The names that lead from `root` to `place`.
  static json::Value names_to(const fs::path& root, const fs::path& place) {
    json::Value out = json::Value::array();
    const auto root_names = path_components(root.native());
    const auto names = path_components(place.native());
    for (std::size_t i = root_names.size(); i < names.size(); ++i) out.push_back(std::string(names[i]));
    return out;
  }
  static json::Value joined(json::Value names, const std::string& name) {
    names.push_back(name);
    return names;
  }

  std::string call(const std::string& name, json::Value args) { return app_.call(name, Body(std::move(args))); }
  std::size_t dialogs() const { return app_.shell.dialogs().size(); }

  TempDir scratch_;
  ScopedEnv home_{"HOME", (scratch_.path() / "home").string()};
  ScopedEnv profile_{"USERPROFILE", std::nullopt};
  ScopedEnv appdata_{"APPDATA", (scratch_.path() / "home" / "appdata").string()};
  ScopedEnv no_keyring_{"TORVANE_NO_KEYRING", "1"};
  ScopedEnv trash_home_{"XDG_DATA_HOME", (scratch_.path() / "trash").string()};
  AppFixture app_;
};

TEST_F(LinkedGate, NoCommandBelowARootReachesAPlaceWithoutItsGrant) {
  struct Place {
    fs::path folder;
    std::string file;  // an entry there
  };
  const Place places[] = {{home() / ".ssh", "id_ed25519"}, {data(), "signing_identity.json"}, {hooks(), "pre-push"}};
  const fs::path ordinary = home() / "proj" / "notes.md";
  for (const fs::path& root : {home(), fs::path("/")}) {
    for (const Place& place : places) {
      const std::string r = root.string();
      const json::Value in = names_to(root, place.folder);
      const json::Value entry = joined(in, place.file);
      // Each command with what it would list into, read, create, rename, move or remove there.
      const std::map<std::string, json::Value> commands = {
          {"list_folder", {{"root", r}, {"rel", in}}},
          {"folder_entry_info", {{"root", r}, {"rel", in}}},
          {"folder_create_file", {{"root", r}, {"parent", in}, {"name", "authorized_keys"}, {"content", "x"}}},
          {"folder_mkdir", {{"root", r}, {"parent", in}, {"name", "made"}}},
          {"folder_rename", {{"root", r}, {"rel", entry}, {"name", "renamed"}}},
          {"folder_move out", {{"root", r}, {"rel", entry}, {"dest", names_to(root, home())}}},
          {"folder_move in", {{"root", r}, {"rel", names_to(root, ordinary)}, {"dest", in}}},
          {"folder_delete", {{"root", r}, {"rel", entry}, {"permanent", false}}},
          {"folder_delete permanent", {{"root", r}, {"rel", entry}, {"permanent", true}}},
      };
      const auto before = snapshot(home());
      for (const auto& [label, args] : commands) {
        const std::string name = label.substr(0, label.find(' '));
        const std::string where = label + " from " + r + " into " + place.folder.string();
        const std::size_t shown = dialogs();
        // No answer is queued: the access prompt is closed, which refuses.
        const std::string reply = call(name, args);
        EXPECT_TRUE(reply.starts_with("error: Access to ") && reply.ends_with(" was denied.")) << where << ": " << reply;
        EXPECT_EQ(dialogs(), shown + 1) << where;
      }
      EXPECT_EQ(snapshot(home()), before) << "from " << r << " into " << place.folder;
      // The search walks past a folder it may not list, without asking (from the home folder:
      // from "/" it would walk the whole disk).
      if (root != home()) continue;
      const std::size_t shown = dialogs();
      const std::string found = call("find_in_folder", {{"root", r}, {"query", place.file}});
      EXPECT_EQ(found, "ok: {\"paths\":[],\"truncated\":false}") << "find for " << place.file;
      EXPECT_EQ(dialogs(), shown);
    }
  }
}

TEST_F(LinkedGate, TheMissingGrantAsksThePathsOwnPrompt) {
  const fs::path root = home() / "proj";
  const fs::path hook = hooks() / "pre-commit";
  // Below the linked root, refused; then the path command's prompt for the same place, refused.
  const std::string created = call("folder_create_file", {{"root", root.string()}, {"parent", names_to(root, hooks())},
                                                          {"name", "pre-commit"}, {"content", "x"}});
  EXPECT_EQ(created, "error: Access to " + hook.string() + " was denied.");
  EXPECT_EQ(call("write_file", {{"path", hook.string()}, {"content", "x"}}), "error: Access to " + hook.string() + " was denied.");
  // One prompt for both, the linked root offered as a folder.
  const auto shown = app_.shell.dialogs();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, shown[1].text);
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Allow folder", "Allow this file", "Deny"}));
  EXPECT_FALSE(fs::exists(hook));

  // Granted, the command does its work.
  app_.shell.queue_dialog_answer("Allow");
  const std::string listed = call("list_folder", {{"root", home().string()}, {"rel", names_to(home(), home() / ".ssh")}});
  EXPECT_TRUE(listed.starts_with("ok: ")) << listed;
  EXPECT_EQ(app_.app.access.gate.grants(), Grants{.read = {(home() / ".ssh").string()}});
}

// A link L swapped in a loop between a link to an ordinary folder and one to a protected root,
// while the page asks for L as a linked folder, by a listing and by loading the categories.
TEST_F(LinkedGate, ASwappedLinkNeverRegistersOrGrantsAProtectedRoot) {
  const fs::path links = base() / "links";
  fs::create_directories(links);
  fs::create_directories(base() / "plain");
  write_file(data() / "categories.json",
             "{\"folders\":[{\"id\":\"l\",\"group\":\"g\",\"root\":\"" + (links / "L").string() + "\"}]}");
  PathGate& gate = app_.app.access.gate;
  for (const fs::path& target : {home(), fs::path("/")}) {
    fs::remove_all(links);
    fs::create_directories(links);
    fs::create_directory_symlink(base() / "plain", links / "L");
    fs::create_directory_symlink(target, links / "other");
    {
      Swapper swapper(links / "L", links / "other");
      for (int round = 0; round < 300; ++round) {
        (void)call("list_folder", {{"root", (links / "L").string()}, {"rel", json::Value::array()}});
        (void)call("load_categories", json::Value::object());
      }
      EXPECT_GT(swapper.stop(), 0);
    }
    for (const auto& root : gate.linked_roots()) EXPECT_FALSE(gate.is_protected_root(root)) << root;

    // The prompt for a key below the home folder offers no protected root, and answering it
    // with the folder's label stores no folder grant.
    for (int round = 0; round < 20; ++round) {
      app_.shell.queue_dialog_answer("Allow folder");
      const std::string key = "k-" + std::to_string(target == home()) + "-" + std::to_string(round);
      (void)call("read_text_file", {{"path", (home() / ".ssh" / key).string()}});
    }
    for (const auto& dialog : app_.shell.dialogs()) {
      EXPECT_EQ(dialog.text.find("\"Allow folder\""), std::string::npos) << dialog.text;
    }
    for (const auto& folder : gate.grants().folders) EXPECT_FALSE(gate.is_protected_root(folder)) << folder;
    if (fs::exists(data() / "path_grants.json")) {
      const auto stored = parse_path_grants(read_file(data() / "path_grants.json"));
      ASSERT_TRUE(stored);
      for (const auto& folder : stored->folders) EXPECT_FALSE(gate.is_protected_root(folder)) << folder;
    }
  }
}

}  // namespace
}  // namespace torvane::testing
