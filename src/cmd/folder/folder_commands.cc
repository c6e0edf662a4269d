/*
 * Binds command names to the functions that do the folder work. A row pairs a name with an
 * argument struct, whose fields() maps argument names to members, and a lambda that hands those
 * members on together with the gate and the core's shell. Nothing is checked or resolved here: the
 * lambdas return whatever the called function returns, errors included. The argument names are
 * strings the caller must match, so renaming one changes the command's interface, while renaming a
 * member does not.
 */
#include "cmd/folder/folder_commands.h"

#include "lib/access/path_arg.h"
#include "cmd/folder/entry_changes.h"
#include "cmd/folder/entry_delete.h"
#include "cmd/folder/folder_browse.h"

namespace torvane {
namespace {

// Shared by list_folder and folder_entry_info, so a field added for one of them reaches the other
// too.
struct RootRel {
  UserPath root;
  Names rel;
  static auto fields() { return std::tuple{path_arg("root", &RootRel::root), arg("rel", &RootRel::rel)}; }
};

struct FindArgs {
  UserPath root;
  std::string query;
  static auto fields() { return std::tuple{path_arg("root", &FindArgs::root), arg("query", &FindArgs::query)}; }
};

// The parent is a list of names but the new entry is a single string, so one call names one new
// entry.
struct NewEntryArgs {
  UserPath root;
  Names parent;
  std::string name;
  static auto fields() {
    return std::tuple{path_arg("root", &NewEntryArgs::root), arg("parent", &NewEntryArgs::parent),
                      arg("name", &NewEntryArgs::name)};
  }
};

struct NewFileArgs {
  UserPath root;
  Names parent;
  std::string name;
  std::string content;
  static auto fields() {
    return std::tuple{path_arg("root", &NewFileArgs::root), arg("parent", &NewFileArgs::parent),
                      arg("name", &NewFileArgs::name), arg("content", &NewFileArgs::content)};
  }
};

struct RenameArgs {
  UserPath root;
  Names rel;
  std::string name;
  static auto fields() {
    return std::tuple{path_arg("root", &RenameArgs::root), arg("rel", &RenameArgs::rel), arg("name", &RenameArgs::name)};
  }
};

// One root serves both rel and dest: a move has no way to name a second linked folder.
struct MoveArgs {
  UserPath root;
  Names rel;
  Names dest;
  static auto fields() {
    return std::tuple{path_arg("root", &MoveArgs::root), arg("rel", &MoveArgs::rel), arg("dest", &MoveArgs::dest)};
  }
};

// Has no rel, because the entry to rename is the root itself.
struct RenameRootArgs {
  UserPath root;
  std::string name;
  static auto fields() { return std::tuple{path_arg("root", &RenameRootArgs::root), arg("name", &RenameRootArgs::name)}; }
};

struct DeleteArgs {
  UserPath root;
  Names rel;
  // Starts as false, so permanent deletion has to be asked for explicitly.
  bool permanent = false;
  static auto fields() {
    return std::tuple{path_arg("root", &DeleteArgs::root), arg("rel", &DeleteArgs::rel),
                      arg("permanent", &DeleteArgs::permanent)};
  }
};

}  // namespace

// The lambdas keep a reference to the gate, not a copy, so the gate must outlive the returned
// rows. The shell is taken from the core at each call instead.
CommandRows folder_commands_rows(PathGate& gate) {
  return {
      blocking_command<RootRel>("list_folder",
                                [&gate](Core& core, const RootRel& a) { return list_folder(gate, core.shell, a.root, a.rel); }),
      blocking_command<FindArgs>(
          "find_in_folder", [&gate](Core& core, const FindArgs& a) { return find_in_folder(gate, core.shell, a.root, a.query); }),
      blocking_command<NewEntryArgs>(
          "folder_mkdir",
          [&gate](Core& core, const NewEntryArgs& a) { return folder_mkdir(gate, core.shell, a.root, a.parent, a.name); }),
      blocking_command<NewFileArgs>("folder_create_file",
                                    [&gate](Core& core, const NewFileArgs& a) {
                                      return folder_create_file(gate, core.shell, a.root, a.parent, a.name, a.content);
                                    }),
      blocking_command<RenameArgs>(
          "folder_rename",
          [&gate](Core& core, const RenameArgs& a) { return folder_rename(gate, core.shell, a.root, a.rel, a.name); }),
      blocking_command<MoveArgs>(
          "folder_move", [&gate](Core& core, const MoveArgs& a) { return folder_move(gate, core.shell, a.root, a.rel, a.dest); }),
      blocking_command<RenameRootArgs>(
          "folder_rename_root",
          [&gate](Core& core, const RenameRootArgs& a) { return folder_rename_root(gate, core.shell, a.root, a.name); }),
      blocking_command<RootRel>(
          "folder_entry_info", [&gate](Core& core, const RootRel& a) { return folder_entry_info(gate, core.shell, a.root, a.rel); }),
      blocking_command<DeleteArgs>("folder_delete",
                                   [&gate](Core& core, const DeleteArgs& a) {
                                     return folder_delete(gate, core.shell, a.root, a.rel, a.permanent);
                                   }),
  };
}

}  // namespace torvane
