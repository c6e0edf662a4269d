// Notes kept for plain files on disk: comment threads, highlights and content snapshots, stored
// beside the notes store in the data folder's "file_notes" folder, one JSON file per annotated
// path, named after the SHA-256 of the path's bytes. The annotated files themselves are never
// opened: their path is only a key. Changes to the folder are serialised by the area's
// lock; loads take none, since every notes file is replaced by an atomic rename.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/notes/annotations.h"
#include "core/data_folder.h"
#include "util/error.h"
#include "util/json.h"
#include "util/json_record.h"

namespace torvane {

struct FileNotes {
  std::string path;                     // exactly as the page sent it
  std::vector<json::Value> threads;     // kept as they came (objects come back key-sorted)
  std::vector<json::Value> highlights;
  std::vector<Snapshot> history;
  friend bool operator==(const FileNotes&, const FileNotes&) = default;
};

inline constexpr std::size_t kMaxNotesPathBytes = 4096;
inline constexpr std::size_t kMaxSnapshots = 50;
inline constexpr std::size_t kMaxHistoryContentBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxNotesFileBytes = 16 * 1024 * 1024;

inline constexpr std::string_view kInvalidFilePath = "Invalid file path";
inline constexpr std::string_view kNotesTooLarge =
    "Worklog and history for this file are too large to keep";

// 1 to 4096 bytes, no NUL, absolute (it begins with "/").
bool check_file_path(std::string_view path);

DataFolder file_notes_folder(const DataFolder& folder);  // its "file_notes" folder
// "{sha256 hex of the path bytes}.json", the path's file in that folder.
std::string file_notes_name(std::string_view path);

// Object form (every key optional, unknown keys dropped, a repeated key refused when read from
// text) or an array of at most four values in field order.
json::Read<FileNotes> deserialize_file_notes(const json::Node& node);
// The bytes of a notes file: at most 16 MiB of UTF-8 holding one record; none for anything else.
std::optional<FileNotes> parse_file_notes(std::string_view bytes);
// A notes file: a regular file of this user's (links followed) of at most 16 MiB holding one
// record; none for anything else, without a report. A read the system refused is the error.
Result<std::optional<FileNotes>> read_file_notes(const DataFolder& folder, std::string_view name);
// Compact; all four keys, snapshots as {"content","ts"}.
std::string serialize_file_notes(const FileNotes& notes);

// Applies the history caps (the first 50 snapshots, then at most 8 MiB of content counted
// from the first), then removes the notes file when nothing is left, or writes it. A file there
// that does not hold this path's notes is set aside as "{name}.bad-{unix time}" first, in the
// data folder's notes folder. The caller holds the lock.
Result<void> store_file_notes(const DataFolder& data, FileNotes notes);

// Every readable notes file of the notes folder `folder` (by name) whose stored path is `path`
// or continues it after a "/"; a read the system refused is the error.
Result<std::vector<std::pair<std::string, FileNotes>>> find_file_notes_under(const DataFolder& folder,
                                                                              std::string_view path);

// The area's state: the data folder its notes folder is in, and the lock every change of the
// notes folder is made under.
struct FileNotesState {
  explicit FileNotesState(DataFolder folder) : folder(std::move(folder)) {}

  const DataFolder folder;
  std::mutex lock;
};

// The command bodies. A load answers the record's text, or none when there are no notes.
Result<std::optional<std::string>> file_notes_load(const FileNotesState& state, std::string_view path);
Result<void> file_notes_save(FileNotesState& state, std::string_view path, FileNotes notes);
Result<void> file_notes_move(FileNotesState& state, std::string_view from, std::string_view to);
Result<void> file_notes_delete(FileNotesState& state, std::string_view path);

namespace json {
template <>
struct Decoder<FileNotes> {
  static Read<FileNotes> read(const Node& n) { return deserialize_file_notes(n); }
};
}  // namespace json

}  // namespace torvane
