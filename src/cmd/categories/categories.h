// categories.json: the workspaces, the active workspace and tabs, the folders linked into
// workspaces and the workspace panel's state. Read and written whole, under no lock: every save
// is an atomic replace, so a reader sees the old file or the new one. Reading it registers each
// linked folder's root with the path gate, so the access prompt can offer "Allow folder".
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/data_folder.h"
#include "util/error.h"
#include "util/json_record.h"

namespace torvane {

struct CategoryDef {
  std::string id;
  std::string name;
  std::string color;
  friend bool operator==(const CategoryDef&, const CategoryDef&) = default;
};

struct FolderLink {
  std::string id;
  std::optional<std::string> category_id;
  std::string group;
  std::string root;
  bool show_noise = false;
  bool show_dot = false;
  friend bool operator==(const FolderLink&, const FolderLink&) = default;
};

struct WorkspaceUi {
  bool panel_open = false;
  bool workspaces_open = false;
  std::optional<std::string> open_path;
  friend bool operator==(const WorkspaceUi&, const WorkspaceUi&) = default;
};

// Default-constructed, it is the empty record a failed load yields.
struct CategoriesData {
  std::vector<CategoryDef> categories;
  std::optional<std::string> active_id;
  std::map<std::string, std::string> active_tabs;  // of a repeated member the last one wins
  std::vector<FolderLink> folders;
  std::optional<WorkspaceUi> ui;
  friend bool operator==(const CategoriesData&, const CategoriesData&) = default;
};

// Strict records: object form (each known key once, unknown keys dropped) or the positional
// form in key order, where only trailing keys with defaults may be left out and `active_id`
// never; a longer array is "invalid length {n}, expected fewer elements in array".
json::Read<CategoryDef> deserialize_category_def(const json::Node& node);
json::Read<FolderLink> deserialize_folder_link(const json::Node& node);
json::Read<WorkspaceUi> deserialize_workspace_ui(const json::Node& node);
json::Read<CategoriesData> deserialize_categories_data(const json::Node& node);

// The whole file: UTF-8, exactly one value, no byte-order mark.
json::Read<CategoriesData> parse_categories_data(std::string_view text);

// Compact, every key in record order, absent values as null.
Result<std::string> serialize_categories_data(const CategoriesData& data);

// The categories area's state: the data folder that holds categories.json. The page's commands
// and the agent routes read and write the file through it alone.
struct CategoriesState {
  explicit CategoriesState(DataFolder folder) : folder(std::move(folder)) {}

  const DataFolder folder;
};

inline constexpr std::string_view kCategoriesFileName = "categories.json";  // in the data folder

// Read fresh on every call; the empty record for a missing or damaged file, and the error
// "read categories: {error}" for a read the system refused: no reader may take that for a
// record with no workspaces or linked folders.
Result<CategoriesData> read_categories_file(const CategoriesState& state);

// Creates the data folder and replaces the file atomically. A file that is there but cannot be
// read is first kept as "categories.json.bad-{unix time}". Errors are the system's text alone.
Result<void> save_categories_file(const CategoriesState& state, const CategoriesData& data);

namespace json {
template <>
struct Decoder<CategoryDef> {
  static Read<CategoryDef> read(const Node& n) { return deserialize_category_def(n); }
};
template <>
struct Decoder<FolderLink> {
  static Read<FolderLink> read(const Node& n) { return deserialize_folder_link(n); }
};
template <>
struct Decoder<WorkspaceUi> {
  static Read<WorkspaceUi> read(const Node& n) { return deserialize_workspace_ui(n); }
};
template <>
struct Encoder<CategoryDef> {
  static OrderedValue write(const CategoryDef& category);
};
template <>
struct Encoder<FolderLink> {
  static OrderedValue write(const FolderLink& link);
};
template <>
struct Encoder<WorkspaceUi> {
  static OrderedValue write(const WorkspaceUi& ui);
};
template <>
struct Decoder<CategoriesData> {
  static Read<CategoriesData> read(const Node& n) { return deserialize_categories_data(n); }
};
}  // namespace json

}  // namespace torvane
