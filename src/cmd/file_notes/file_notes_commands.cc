/*
 * Binds four page commands to the file-notes functions. Each row names an argument struct, whose
 * fields() ties argument names to members, and a lambda that hands the decoded values to one
 * function with the shared state. The path check and any locking are done in those functions.
 */
#include "cmd/file_notes/file_notes_commands.h"

#include "cmd/file_notes/file_notes.h"

namespace torvane {
namespace {

// A file's path is only the key of its notes here: nothing at it is opened.
struct KeyArgs {
  std::string path;
  static auto fields() { return std::tuple{key_arg("path", &KeyArgs::path)}; }
};

struct SaveArgs {
  std::string path;
  // file_notes_save overwrites the path held in these notes with the path argument, so the two
  // need not agree.
  FileNotes notes;
  static auto fields() { return std::tuple{key_arg("path", &SaveArgs::path), arg("notes", &SaveArgs::notes)}; }
};

struct MoveArgs {
  std::string from;
  std::string to;
  static auto fields() { return std::tuple{key_arg("from", &MoveArgs::from), key_arg("to", &MoveArgs::to)}; }
};

}  // namespace

CommandRows file_notes_commands_rows(FileNotesState& state) {
  // The lambdas keep a reference to the state, so it must outlive the rows.
  return {
      command<KeyArgs>("file_notes_load", CommandMode::Task,
                       [&state](Core&, const KeyArgs& a) -> Result<std::optional<JsonText>> {
                         return as_json_text(TV_TRY(file_notes_load(state, a.path)));
                       }),
      command<SaveArgs>("file_notes_save", CommandMode::Task,
                        [&state](Core&, SaveArgs a) { return file_notes_save(state, a.path, std::move(a.notes)); }),
      command<MoveArgs>("file_notes_move", CommandMode::Task,
                        [&state](Core&, const MoveArgs& a) { return file_notes_move(state, a.from, a.to); }),
      command<KeyArgs>("file_notes_delete", CommandMode::Task,
                        [&state](Core&, const KeyArgs& a) { return file_notes_delete(state, a.path); }),
  };
}

}  // namespace torvane
