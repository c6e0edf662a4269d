// The commands that change a folder's entries or a file's bytes, each with arguments that make
// it change something in a linked folder below HOME, in `docs` and in `outside` (granted by the
// prompt), on the files lay_out_durable_cases makes: what the durable-changes tests run in the
// process and through the driver.
#pragma once

#include <filesystem>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "util/json.h"

namespace torvane::testing {

struct DurableCase {
  const char* label;
  const char* command;
  std::function<json::Value(const std::filesystem::path& root)> args;
  const char* dialog = nullptr;  // the button the command's confirmation is answered with
  // Which folder sync makes the reported change durable: the first, but where a step before it
  // may fail without harm (a fresh install key, written again with the record).
  std::uint64_t reporting_sync = 1;
};

// The files and folders the cases change, below `root` and `docs`.
inline void lay_out_durable_cases(const std::filesystem::path& root, const std::filesystem::path& docs,
                                  const std::function<void(const std::filesystem::path&, const std::string&)>& touch) {
  touch(root / "r.md", "rename me");
  touch(root / "m.md", "move me");
  touch(root / "t.md", "trash me");
  touch(root / "loose.md", "delete me");
  touch(root / "p" / "inner" / "deep.md", "deep");
  std::filesystem::create_directories(root / "sub");
  touch(docs / "doc.md", "old");
}

// The cases in order: each takes the linked folder's path when its arguments are made.
inline std::vector<DurableCase> durable_cases(const std::filesystem::path& docs, const std::filesystem::path& outside) {
  namespace fs = std::filesystem;
  const fs::path doc = docs / "doc.md";
  const std::string settings =
      R"({"font_family":"Inter","font_size":15,"dark_mode":true,"shell":"bash","shell_arg":"-c","etapi_enabled":false,"etapi_token":""})";
  auto root_args = [](json::Value extra) {
    return [extra](const fs::path& root) {
      json::Value args = extra;
      args["root"] = root.string();
      return args;
    };
  };
  auto plain = [](const char* text) {
    const std::string kept = text;
    return [kept](const fs::path&) { return *json::read_value(kept); };
  };
  return {
      // The first save of each store makes the data folder and its own folders on the way.
      {"first settings", "save_settings", [settings](const fs::path&) {
         return json::Value{{"settings", *json::read_value(settings)}};
       }},
      {"first tab", "save_tab", plain(R"({"id":"t1","tab":{"title":"t1","content":"c","file_path":"","is_dirty":true}})")},
      {"index", "save_session_index", plain(R"({"index":[{"id":"t1","title":"t1","file_path":""}]})")},
      {"tab deleted", "delete_tab", plain(R"({"id":"t1"})")},
      {"first notes", "file_notes_save", plain(R"({"path":"/w/a.md","notes":{"threads":[{"id":"t","from":1,"to":2}]}})")},
      {"notes moved", "file_notes_move", plain(R"({"from":"/w/a.md","to":"/w/b.md"})")},
      {"notes deleted", "file_notes_delete", plain(R"({"path":"/w/b.md"})")},
      {"categories", "save_categories", plain(R"({"data":{"categories":[{"id":"w","name":"W","color":""}],"active_id":null}})")},
      {"trust", "trust_record", plain(R"({"content":"# t\n\n```sh {run=inline}\necho hi\n```\n"})"), nullptr, 2},
      {"ssh profiles", "save_ssh_profiles",
       plain(R"({"profiles":[{"name":"db","host":"10.0.0.5","user":"root","port":22,"auth_type":"key","identity_file":"/k"}]})")},
      {"identity", "identity_create", plain(R"({"name":"Ada","organisation":"","email":"ada@example.org"})")},
      {"document", "write_file", [doc](const fs::path&) { return json::Value{{"path", doc.string()}, {"content", "new"}}; }},
      // A place outside the home folder is granted by the prompt, and the grant saved.
      {"granted document", "write_file", [outside](const fs::path&) {
         return json::Value{{"path", (outside / "granted.md").string()}, {"content", "granted"}};
       }, "Allow"},
      {"new file", "folder_create_file",
       root_args({{"parent", json::Value::array()}, {"name", "n.md"}, {"content", std::string(108, 'x')}})},
      {"new folder", "folder_mkdir", root_args({{"parent", json::Value::array()}, {"name", "made"}})},
      {"renamed", "folder_rename", root_args({{"rel", json::Value::array({"r.md"})}, {"name", "r2.md"}})},
      {"moved", "folder_move", root_args({{"rel", json::Value::array({"m.md"})}, {"dest", json::Value::array({"sub"})}})},
      {"trashed", "folder_delete", root_args({{"rel", json::Value::array({"t.md"})}, {"permanent", false}})},
      {"deleted tree", "folder_delete", root_args({{"rel", json::Value::array({"p"})}, {"permanent", true}}),
       "Delete Permanently"},
      {"loose files", "delete_files",
       [](const fs::path& root) { return json::Value{{"paths", json::Value::array({(root / "loose.md").string()})}}; },
       "Delete Permanently"},
  };
}

}  // namespace torvane::testing
