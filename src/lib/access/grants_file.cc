#include "lib/access/grants_file.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/data_files.h"
#include "util/json_write.h"
#include "util/unicode.h"

namespace torvane {
namespace {

json::Read<std::string_view> read_path_text(const json::Node& node) {
  if (node.kind != json::Kind::String) return std::unexpected(json::invalid_type(node, "a string"));
  return node.string;
}

json::Read<std::set<std::string>> read_path_set(const json::Node& node) {
  // The texts as the parsed file holds them, sorted first: each path is copied once, onto the
  // set's end, with no search of the set. The file we write is sorted already.
  auto list = TV_TRY(json::read_sequence(node, read_path_text));
  if (!std::is_sorted(list.begin(), list.end())) std::sort(list.begin(), list.end());
  std::set<std::string> out;
  for (const std::string_view path : list) {
    if (out.empty() || *out.rbegin() != path) out.emplace_hint(out.end(), path);
  }
  return out;
}

// The file's shape alone, for the check before a save: each list is read as strings, none kept.
struct GrantShape {
  std::size_t read = 0;
  std::size_t write = 0;
  std::size_t folders = 0;
};

json::Read<std::size_t> count_paths(const json::Node& node) {
  if (node.kind != json::Kind::Array) return std::unexpected(json::invalid_type(node, "a sequence"));
  for (const json::Node& item : node.items) TV_TRY(read_path_text(item));
  return node.items.size();
}

// The one record form of path_grants.json, whatever its lists are read into.
template <class R, class F>
json::RecordFields<R> grants_record(F read_list) {
  return json::RecordFields<R>{
      .name = "Grants",
      .fields = {json::field("read", &R::read, read_list), json::field("write", &R::write, read_list),
                 json::field("folders", &R::folders, read_list)},
      .array_form = json::ArrayForm::Accepted,
      .min_elements = 0,
      .surplus = json::Surplus::InvalidLength,
  };
}

const json::RecordFields<Grants>& grants_fields() {
  static const auto record_fields = grants_record<Grants>(read_path_set);
  return record_fields;
}

// Whether the bytes read as path_grants.json, as parse_path_grants would take them.
bool grants_file_reads(std::string_view text) {
  static const auto shape_fields = grants_record<GrantShape>(count_paths);
  auto node = json::read_node(text);
  return node && json::read_record(*node, shape_fields).has_value();
}

// A path list as the next member's value; `added`, when given, is written in its place among
// the set's paths.
Result<void> append_path_list(json::PieceWriter& out, const std::set<std::string>& set, const std::string* added) {
  out.open_array();
  auto append = [&](const std::string& path) -> Result<void> {
    if (auto bad = utf8_error(path)) {
      return fail(fmt::format("invalid UTF-8 byte at index {} of the path {}", bad->valid_up_to, to_utf8_lossy(path)));
    }
    out.element();
    out.string(path);
    return {};
  };
  for (const auto& path : set) {
    if (added != nullptr && *added < path) {
      TV_TRY(append(*added));
      added = nullptr;
    }
    TV_TRY(append(path));
  }
  if (added != nullptr) TV_TRY(append(*added));
  out.close();
  return {};
}

}  // namespace

Result<std::string> grants_text(const Grants& grants, const std::set<std::string>* into, const std::string* added) {
  std::size_t size = 64;
  for (const auto* set : {&grants.read, &grants.write, &grants.folders}) {
    for (const auto& path : *set) size += path.size() + 8;
  }
  if (added != nullptr) size += added->size() + 8;
  std::string text;
  text.reserve(size + size / 16);
  // Laid out as write_pretty lays out the same record, without copying the store into a value.
  json::PieceWriter out(text, json::Layout::Pretty);
  out.open_object();
  out.member("read");
  TV_TRY(append_path_list(out, grants.read, into == &grants.read ? added : nullptr));
  out.member("write");
  TV_TRY(append_path_list(out, grants.write, into == &grants.write ? added : nullptr));
  out.member("folders");
  TV_TRY(append_path_list(out, grants.folders, into == &grants.folders ? added : nullptr));
  out.close();
  return text;
}

json::Read<Grants> parse_path_grants(std::string_view text) {
  auto node = TV_TRY(json::read_node(text));
  return json::read_record(node, grants_fields());
}

Result<std::string> serialize_grants(const Grants& grants) { return grants_text(grants, nullptr, nullptr); }



LoadedGrants load_path_grants(const DataFolder& folder) {
  // The one data-file reader: a FIFO in place of the file cannot hold the grants lock.
  DataFileRead read = folder.read(kPathGrantsFileName);
  switch (read.found) {
    case DataFileFound::Missing:
      return LoadedGrants{{}, GrantFileState::Missing, {}};
    case DataFileFound::Damaged:
      return LoadedGrants{{}, GrantFileState::Unreadable, {}};
    case DataFileFound::Unreadable:
      if (read.folder_in_place()) return LoadedGrants{{}, GrantFileState::Unreadable, {}};
      return LoadedGrants{{}, GrantFileState::Refused, read.error.with_context("load path grants")};
    case DataFileFound::Bytes:
      break;
  }
  auto grants = parse_path_grants(read.bytes);
  if (!grants) return LoadedGrants{{}, GrantFileState::Unreadable, {}};
  return LoadedGrants{std::move(*grants), GrantFileState::Read, {}};
}

Result<void> save_path_grants(const DataFolder& folder, std::string_view bytes, bool create_folder) {
  // A folder that could not be made (or synced into its parent) is the save's failure: the
  // grant would not survive.
  if (create_folder) {
    if (auto made = folder.create(); !made) return fail("save path grants: " + made.error().message);
  }
  // Grants the file held but this run could not read stay with the user, not overwritten.
  auto written = folder.replace(kPathGrantsFileName, bytes, grants_file_reads);
  if (!written) return fail("save path grants: " + written.error().message);
  return {};
}

}  // namespace torvane
