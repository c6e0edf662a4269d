/*
 * Turns the workspace record into JSON text and back, and loads and saves it as one file in the
 * data folder. One field table per record type drives both directions, so a key's name, order and
 * presence rule stand in one place. A load goes from bytes through a UTF-8 check and a JSON node
 * to the top record's table; a save makes the whole text first and then replaces the file. Nothing
 * is cached between calls.
 */
#include "cmd/categories/categories.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/data_files.h"
#include "lib/access/path_grants.h"
#include "util/json_write.h"
#include "util/unicode.h"

namespace torvane {
namespace {

using json::Presence;

// The table is built on the first call, which C++ makes thread-safe, and then shared by the reader
// and the encoder; the reference stays valid until the program ends.
const json::RecordFields<CategoryDef>& category_def_fields() {
  static const json::RecordFields<CategoryDef> record_fields{
      .name = "CategoryDef",
      .fields = {json::field("id", &CategoryDef::id, Presence::Required),
                 json::field("name", &CategoryDef::name, Presence::Required),
                 json::field("color", &CategoryDef::color, Presence::Required)},
      .array_form = json::ArrayForm::Accepted,
      .surplus = json::Surplus::InvalidLength,
  };
  return record_fields;
}

// `group` and `root` are the third and fourth elements, so ["f1",null,"g","/r"] is the shortest
// array that reads, with both flags false. The object form can simply leave `category_id` out.
const json::RecordFields<FolderLink>& folder_link_fields() {
  static const json::RecordFields<FolderLink> record_fields{
      .name = "FolderLink",
      .fields = {json::field("id", &FolderLink::id, Presence::Required),
                 json::field("category_id", &FolderLink::category_id),
                 json::field("group", &FolderLink::group, Presence::Required),
                 json::field("root", &FolderLink::root, Presence::Required),
                 json::field("show_noise", &FolderLink::show_noise),
                 json::field("show_dot", &FolderLink::show_dot)},
      .array_form = json::ArrayForm::Accepted,
      // `category_id` has a default but stands before required values.
      .min_elements = 4,
      .surplus = json::Surplus::InvalidLength,
  };
  return record_fields;
}

// No key is required, so {} and [] both read as the default state, and [true] sets `panel_open`
// alone.
const json::RecordFields<WorkspaceUi>& workspace_ui_fields() {
  static const json::RecordFields<WorkspaceUi> record_fields{
      .name = "WorkspaceUi",
      .fields = {json::field("panel_open", &WorkspaceUi::panel_open),
                 json::field("workspaces_open", &WorkspaceUi::workspaces_open),
                 json::field("open_path", &WorkspaceUi::open_path)},
      .array_form = json::ArrayForm::Accepted,
      .min_elements = 0,
      .surplus = json::Surplus::InvalidLength,
  };
  return record_fields;
}

// Only `categories` is required by name, so {"categories":[]} reads, while the shortest array is
// [[],null].
const json::RecordFields<CategoriesData>& categories_data_fields() {
  static const json::RecordFields<CategoriesData> record_fields{
      .name = "CategoriesData",
      .fields = {json::field("categories", &CategoriesData::categories, Presence::Required),
                 json::field("active_id", &CategoriesData::active_id),
                 json::field("active_tabs", &CategoriesData::active_tabs),
                 json::field("folders", &CategoriesData::folders),
                 json::field("ui", &CategoriesData::ui)},
      .array_form = json::ArrayForm::Accepted,
      // The positional form must carry `active_id`, even as null.
      .min_elements = 2,
      .surplus = json::Surplus::InvalidLength,
  };
  return record_fields;
}

}  // namespace

json::Read<CategoryDef> deserialize_category_def(const json::Node& node) {
  return json::read_record(node, category_def_fields());
}
json::Read<FolderLink> deserialize_folder_link(const json::Node& node) {
  return json::read_record(node, folder_link_fields());
}
json::Read<WorkspaceUi> deserialize_workspace_ui(const json::Node& node) {
  return json::read_record(node, workspace_ui_fields());
}
json::Read<CategoriesData> deserialize_categories_data(const json::Node& node) {
  return json::read_record(node, categories_data_fields());
}

json::Read<CategoriesData> parse_categories_data(std::string_view text) {
  // Checked before parsing, so bad bytes give this one message wherever in the text they stand.
  if (!is_valid_utf8(text)) {
    return std::unexpected(Error::text("stream did not contain valid UTF-8"));
  }
  auto node = TV_TRY(json::read_node(text));
  return deserialize_categories_data(node);
}

json::OrderedValue json::Encoder<CategoryDef>::write(const CategoryDef& category) {
  return write_record(category, category_def_fields());
}
json::OrderedValue json::Encoder<FolderLink>::write(const FolderLink& link) {
  return write_record(link, folder_link_fields());
}
json::OrderedValue json::Encoder<WorkspaceUi>::write(const WorkspaceUi& ui) {
  return write_record(ui, workspace_ui_fields());
}

Result<std::string> serialize_categories_data(const CategoriesData& data) {
  return json::write_compact(json::write_record(data, categories_data_fields()));
}

Result<CategoriesData> read_categories_file(const CategoriesState& state) {
  auto bytes = TV_TRY_MAP(state.folder.read(kCategoriesFileName).take_for_load(), add_context("read categories"));
  if (!bytes) return CategoriesData{};
  auto data = parse_categories_data(*bytes);
  // The parse error is dropped, so a caller cannot tell a damaged file from a missing one. The
  // damaged file stays in place until the next save.
  if (!data) return CategoriesData{};
  return std::move(*data);
}

Result<void> save_categories_file(const CategoriesState& state, const CategoriesData& data) {
  TV_TRY(state.folder.create());
  // The text is made before the file is touched, so a failure here leaves the old contents as they
  // were.
  auto text = TV_TRY(serialize_categories_data(data));
  // The old contents are judged by the parser the load uses, so a file that loaded as empty
  // because it was damaged is also the one that gets set aside.
  return state.folder.replace(kCategoriesFileName, text, [](std::string_view old) { return parse_categories_data(old).has_value(); });
}

}  // namespace torvane
