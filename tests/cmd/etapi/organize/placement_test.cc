// Group paths, workspaces and linked folders: where an agent may place a note.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/etapi/organize/placement.h"

namespace torvane::etapi {
namespace {

// Checks the placement rules by direct calls, without a server: how a group path is normalised or
// refused, whether a workspace id is known, and whether a group collides with a linked folder. The
// small builders here produce the exact refusal texts, which quote the path as it was given and
// not its trimmed form. The tables then compare either the value or the message, so a change of
// wording fails as well as a change of rule.
std::string empty_name(const std::string& path) {
  return "Invalid group \"" + path + "\": empty name (use \"A/B\" for a subgroup)";
}
std::string too_deep(const std::string& path) { return "Invalid group \"" + path + "\": more than 8 levels"; }
std::string bad_name(const std::string& path) {
  return "Invalid group \"" + path + "\": a name is too long or has control characters";
}

// The separator goes between the pieces only: repeat("n", 3, "/") gives "n/n/n", which is three
// levels.
std::string repeat(const std::string& piece, int times, const std::string& separator = "") {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i > 0 ? separator : "") + piece;
  return out;
}

TEST(Placement, NormalizeGroupPath) {
  struct Case {
    std::string path;
    std::string result;  // the normalised path, or the refusal
    bool ok;
  };
  const std::vector<Case> cases = {
      {" Projects / Q3 ", "Projects/Q3", true},
      {"A\u3000/\u00a0B", "A/B", true},
      {"\tA\u0085", "A", true},
      {"A//B", empty_name("A//B"), false},
      {"/A", empty_name("/A"), false},
      {"A/", empty_name("A/"), false},
      {"A/ /B", empty_name("A/ /B"), false},
      {"/", empty_name("/"), false},
      {"", empty_name(""), false},
      {repeat("n", 8, "/"), repeat("n", 8, "/"), true},
      {repeat("n", 9, "/"), too_deep(repeat("n", 9, "/")), false},
      {repeat("n", 9, "/") + "/", empty_name(repeat("n", 9, "/") + "/"), false},
      {repeat("x", 101, "") + "/" + repeat("n", 9, "/"), too_deep(repeat("x", 101, "") + "/" + repeat("n", 9, "/")), false},
      {repeat("\u00e9", 100), repeat("\u00e9", 100), true},
      {repeat("\u00e9", 101), bad_name(repeat("\u00e9", 101)), false},
      {"A\tB", bad_name("A\tB"), false},
      {"A\u0085B", bad_name("A\u0085B"), false},
      {"A\x7f", bad_name("A\x7f"), false},
      {"A\u200bB", "A\u200bB", true},
  };
  for (const Case& c : cases) {
    auto result = normalize_group_path(c.path);
    EXPECT_EQ(result.has_value(), c.ok) << c.path;
    EXPECT_EQ(result ? *result : result.error().message, c.result) << c.path;
  }
}

TEST(Placement, WorkspaceMustExist) {
  // No workspace and an empty id both pass, even with an empty list. Ids are compared exactly, so
  // "ws1" does not match "WS1" and a single space is not taken as empty.
  const std::vector<CategoryDef> workspaces = {{"WS1", "Work", ""}};
  EXPECT_TRUE(ensure_workspace_exists(workspaces, std::nullopt));
  EXPECT_TRUE(ensure_workspace_exists({}, std::string("")));
  EXPECT_TRUE(ensure_workspace_exists(workspaces, std::string("WS1")));
  auto refused = ensure_workspace_exists(workspaces, std::string("ws1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "No workspace with id \"ws1\" (GET /etapi/workspaces)");
  EXPECT_FALSE(ensure_workspace_exists({}, std::string(" ")));
}

TEST(Placement, LinkedFolderConflicts) {
  auto folder = [](std::optional<std::string> workspace, std::string group) {
    return FolderLink{.id = "f", .category_id = std::move(workspace), .group = std::move(group), .root = "/r"};
  };
  // "Code/Other" lies inside "Code" and comes later, so the answers for "Code" also show which
  // folder is named. The folder with an empty group must not block anything in w.
  const std::vector<FolderLink> folders = {folder("w", "Code"), folder("w", "Docs/Repo"), folder(std::nullopt, "Inbox"),
                                           folder("w", "Code/Other"), folder("v", " Lab / Bench "), folder("w", "")};
  const auto message = [](const std::string& group) {
    return "\"" + group + "\" is a linked folder (real folders on disk); notes can't be placed in or moved around it";
  };
  struct Case {
    std::optional<std::string> workspace;
    std::string group;
    std::optional<std::string> conflict;
  };
  // A conflict goes both ways: "Code/src" is inside a linked folder, and "Docs" is above
  // "Docs/Repo". Whole names are compared, so "Code2" and "Docs/Repository" are free. A folder
  // counts only in its own workspace, where an empty id equals none. The padded " Lab / Bench " is
  // matched as "Lab/Bench" but quoted as stored.
  const std::vector<Case> cases = {
      {"w", "Code", message("Code")},
      {"w", "Code/src", message("Code")},
      {"w", "Cod", std::nullopt},
      {"w", "Code2", std::nullopt},
      {"w", "Docs", message("Docs/Repo")},
      {"w", "Docs/Repository", std::nullopt},
      {"x", "Code", std::nullopt},
      {std::nullopt, "Code", std::nullopt},
      {std::nullopt, "Inbox", message("Inbox")},
      {std::string(""), "Inbox/Mail", message("Inbox")},
      {"w", "Inbox", std::nullopt},
      {"v", "Lab/Bench/x", message(" Lab / Bench ")},
      {"v", "Lab", message(" Lab / Bench ")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linked_folder_conflict(folders, c.workspace, c.group), c.conflict) << c.workspace.value_or("-") << " " << c.group;
  }
}

}  // namespace
}  // namespace torvane::etapi
