#include "cmd/file_notes/file_notes.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "core/data_files.h"
#include "util/hash.h"
#include "util/unicode.h"

namespace torvane {
namespace {

const json::RecordFields<FileNotes>& file_notes_fields() {
  static const json::RecordFields<FileNotes> record_fields{
      .name = "FileNotes",
      .fields = {json::field("path", &FileNotes::path),
                 json::field("threads", &FileNotes::threads),
                 json::field("highlights", &FileNotes::highlights),
                 json::field("history", &FileNotes::history)},
      .array_form = json::ArrayForm::Accepted,
      .min_elements = 0,
      .surplus = json::Surplus::InvalidLength,
  };
  return record_fields;
}

// Only "{something}.json" names: no temporary file of the atomic write, no ".json" alone.
bool is_notes_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "json";
}

void cap_history(std::vector<Snapshot>& history) {
  if (history.size() > kMaxSnapshots) history.resize(kMaxSnapshots);
  std::size_t total = 0;
  std::size_t keep = 0;
  for (const auto& snapshot : history) {
    total += snapshot.content.size();
    if (total > kMaxHistoryContentBytes) break;
    ++keep;
  }
  history.resize(keep);
}

}  // namespace

bool check_file_path(std::string_view path) {
  return !path.empty() && path.size() <= kMaxNotesPathBytes &&
         path.find('\0') == std::string_view::npos && path.front() == '/';
}

DataFolder file_notes_folder(const DataFolder& folder) { return folder.folder("file_notes"); }

std::string file_notes_name(std::string_view path) { return sha256_hex(path) + ".json"; }

json::Read<FileNotes> deserialize_file_notes(const json::Node& node) {
  return json::read_record(node, file_notes_fields());
}

std::optional<FileNotes> parse_file_notes(std::string_view bytes) {
  if (bytes.size() > kMaxNotesFileBytes || !is_valid_utf8(bytes)) return std::nullopt;
  auto node = json::read_node(bytes);
  if (!node) return std::nullopt;
  auto notes = deserialize_file_notes(*node);
  if (!notes) return std::nullopt;
  return std::move(*notes);
}

Result<std::optional<FileNotes>> read_file_notes(const DataFolder& folder, std::string_view name) {
  auto bytes = TV_TRY(folder.read(name).take_for_load());
  if (!bytes) return std::optional<FileNotes>{};
  return parse_file_notes(*bytes);
}

std::string serialize_file_notes(const FileNotes& notes) { return json::record_text(notes, file_notes_fields()); }

Result<void> store_file_notes(const DataFolder& data, FileNotes notes) {
  const DataFolder folder = file_notes_folder(data);
  const std::string file = file_notes_name(notes.path);
  cap_history(notes.history);
  // What a load would not answer for this path (damaged, or another path's notes) was never
  // shown to the page, so it is set aside rather than replaced or removed.
  auto reads = [&notes](std::string_view old) {
    auto stored = parse_file_notes(old);
    return stored && stored->path == notes.path;
  };
  if (notes.threads.empty() && notes.highlights.empty() && notes.history.empty()) {
    return folder.remove(file, reads);
  }
  const std::string text = serialize_file_notes(notes);
  if (text.size() > kMaxNotesFileBytes) return fail(std::string(kNotesTooLarge));
  return folder.replace(file, text, reads);
}

Result<std::vector<std::pair<std::string, FileNotes>>> find_file_notes_under(const DataFolder& folder,
                                                                              std::string_view path) {
  std::vector<std::pair<std::string, FileNotes>> found;
  // A folder that cannot be listed is no folder without notes: moved or deleted as if it were,
  // its records would stay behind under the old path.
  for (const std::string& name : TV_TRY(folder.list())) {
    if (!is_notes_file_name(name)) continue;
    auto read = read_file_notes(folder, name);
    if (!read) {
      // Notes that could not be read are not skipped: moved or deleted without them, they
      // would stay behind under the old path.
      return std::unexpected(read.error());
    }
    auto& notes = *read;
    if (!notes) continue;
    const std::string_view stored = notes->path;
    // Only "/" separates here: a backslash is an ordinary name character.
    if (!stored.starts_with(path)) continue;
    if (stored.size() != path.size() && stored[path.size()] != '/') continue;
    found.emplace_back(name, std::move(*notes));
  }
  return found;
}

Result<std::optional<std::string>> file_notes_load(const FileNotesState& state, std::string_view path) {
  if (!check_file_path(path)) return fail(std::string(kInvalidFilePath));
  auto notes = TV_TRY(read_file_notes(file_notes_folder(state.folder), file_notes_name(path)));
  // A different stored path means a file copied in by hand or a digest clash: not these notes.
  if (!notes || notes->path != path) return std::optional<std::string>{};
  return std::optional<std::string>(serialize_file_notes(*notes));
}

Result<void> file_notes_save(FileNotesState& state, std::string_view path, FileNotes notes) {
  if (!check_file_path(path)) return fail(std::string(kInvalidFilePath));
  notes.path = std::string(path);
  std::lock_guard lock(state.lock);
  return store_file_notes(state.folder, std::move(notes));
}

Result<void> file_notes_move(FileNotesState& state, std::string_view from, std::string_view to) {
  if (!check_file_path(from) || !check_file_path(to)) return fail(std::string(kInvalidFilePath));
  if (from == to) return {};
  std::lock_guard lock(state.lock);
  // Everything is read before anything changes, so a record moved here is not met again.
  const DataFolder folder = file_notes_folder(state.folder);
  auto pairs = TV_TRY(find_file_notes_under(folder, from));
  for (auto& [file, notes] : pairs) {
    std::string moved = std::string(to) + notes.path.substr(from.size());
    if (!check_file_path(moved)) return fail(std::string(kInvalidFilePath));
    notes.path = std::move(moved);
    TV_TRY(store_file_notes(state.folder, std::move(notes)));
    // Not removed, the record just lives under both paths; removed, it stays removed.
    (void)folder.remove(file);
  }
  return {};
}

Result<void> file_notes_delete(FileNotesState& state, std::string_view path) {
  if (!check_file_path(path)) return fail(std::string(kInvalidFilePath));
  std::lock_guard lock(state.lock);
  const DataFolder folder = file_notes_folder(state.folder);
  std::vector<std::string> files;
  for (auto& [file, notes] : TV_TRY(find_file_notes_under(folder, path))) files.push_back(std::move(file));
  if (files.empty()) return {};
  // A record that stays would bring its notes back: a removal refused is the error.
  return folder.remove_each(files);
}

}  // namespace torvane
