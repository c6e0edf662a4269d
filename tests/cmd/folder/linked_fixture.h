// A linked folder under a scratch home: `root()` is HOME/linked (reads and writes there pass the
// gate without a prompt), `outside()` a folder beside HOME that links may point to.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "cmd/files/files_fixture.h"
#include "cmd/folder/linked_root.h"
#include "lib/access/checked_path_fixture.h"
#include "lib/access/folder_handle.h"
#include "lib/access/path_grants.h"
#include "platform/shell/recording_shell.h"

namespace torvane::testing {

class LinkedFixture : public FilesFixture {
 protected:
  LinkedFixture() {
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(outside());
  }

  std::filesystem::path root() const { return home() / "linked"; }
  std::filesystem::path outside() const { return base() / "outside"; }

  static json::Value names(std::initializer_list<const char*> list) {
    json::Value out = json::Value::array();
    for (const char* name : list) out.push_back(name);
    return out;
  }
  // Calls a command with "root" set to the linked folder plus the given members.
  std::string call_root(const std::string& command, json::Value args) {
    if (!args.contains("root")) args["root"] = root().string();
    return fixture_.call(command, Body(args));
  }
  // The folder opened as the guards take it.
  static FolderHandle h(const std::filesystem::path& folder) {
    auto opened = open_folder_handle(checked(folder));
    EXPECT_TRUE(opened) << folder;
    return std::move(opened).value();  // throws, failing the test, when it cannot be opened
  }
  // The entry `names` lead to below the open folder (the folder itself for none), passed by the
  // gate's walk check as the commands pass it, then looked at or removed.
  static Result<EntryInfo> inspect_below(const FolderHandle& folder, const Names& names) {
    PathGate gate(env_data_folder(), env_home_folder());
    RecordingShell shell;
    return inspect_entry(TV_TRY(gate.ensure_walked_readable(shell, TV_TRY(resolve_entry_or_root(gate, folder, names)))));
  }
  static Result<void> delete_below(const FolderHandle& folder, const Names& names) {
    PathGate gate(env_data_folder(), env_home_folder());
    RecordingShell shell;
    return delete_entry_permanently(
        TV_TRY(gate.ensure_walked_writable(shell, TV_TRY(resolve_entry_or_root(gate, folder, names)))));
  }
  static void touch(const std::filesystem::path& path, const std::string& bytes = "") {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, bytes);
  }
};

}  // namespace torvane::testing
