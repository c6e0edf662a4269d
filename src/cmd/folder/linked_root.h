// The guards of the linked-folder commands. The page never names an entry by a free path: it
// sends the linked folder's root and the names below it, and these turn them into an open
// folder inside the root. The root is opened once; every folder below it is opened from that
// descriptor with no link followed, and every change is made from the descriptor of the folder
// that holds the entry, so a link swapped in after a check leads nowhere. Tree work (counting,
// removal) goes through openat without following links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/access/folder_handle.h"
#include "lib/access/path_grants.h"
#include "platform/shell/shell.h"
#include "util/error.h"

namespace torvane {

using Names = std::vector<std::string>;

// A walk of a folder's tree stops counting here; the value means "this many or more".
inline constexpr std::uint64_t kEntryCountCap = 10'000;

inline constexpr std::string_view kProtectedFolderText =
    "Torvane won't delete this folder: it contains your home folder or system files";

struct EntryInfo {
  std::string path;
  bool is_dir = false;  // a real folder, not a link to one
  std::uint64_t items = 0;
  friend bool operator==(const EntryInfo&, const EntryInfo&) = default;
};
// {"path", "isDir", "items"}.
std::string reply_json(const EntryInfo& info);

// A linked folder's root, opened once it passed the gate, and the gate's judgement of every place
// below it. Each place a command lists into, reads, creates, renames, moves or removes needs the
// grant its path would need: the place judged is the one the walk reached, in the name the
// system gives the descriptor the walk opened, so no swap on the way can change it. A missing
// grant asks the same prompt as for the path, or refuses with the gate's text.
class LinkedRoot {
 public:
  // `root`'s path is known to be its name as of `known_since`.
  LinkedRoot(PathGate& gate, Shell& shell, FolderHandle root, PathGate::PromptMark known_since)
      : gate_(&gate), shell_(&shell), root_(std::move(root)), known_since_(known_since) {}

  const FolderHandle& handle() const { return root_; }
  // The folder `rel` leads to (links inside the root followed), passed for `kind`.
  Result<FolderHandle> folder(const Names& rel, AccessKind kind) const;
  // An existing entry, its last name not followed, passed for writing as itself.
  Result<WritableEntry> existing(const Names& rel) const;
  // A free place for a new entry, passed for writing.
  Result<WritableEntry> fresh(const Names& parent, std::string_view name) const;
  // The entry, or the root itself when `rel` is empty (refused when protected), passed for
  // writing, or for reading alone.
  Result<WritableEntry> entry_or_root(const Names& rel) const;
  Result<ReadEntry> entry_or_root_to_read(const Names& rel) const;
  // A place the command walked to itself, passed for writing.
  Result<WritableEntry> admit(WalkedEntry entry) const;
  // Whether a walk may list the open folder with the grants there are; never asks.
  bool may_list(int folder_fd, const std::filesystem::path& known) const;
  // Whether the command may change the open folder's entries with the grants there are; never asks.
  bool may_change(int folder_fd, const std::filesystem::path& known) const;

 private:
  PathGate* gate_;
  Shell* shell_;
  FolderHandle root_;
  // The walks below the root know the paths they reach: the system is asked for a folder's name
  // only once a prompt has opened since.
  PathGate::PromptMark known_since_;
};

// Normalizes the root text once, registers that form as linked, passes it through the gate and
// answers it opened, with its canonical path. An empty root text is "Folder not found: …"
// before anything is asked.
Result<LinkedRoot> open_linked_root(PathGate& gate, Shell& shell, const UserPath& root, AccessKind kind);

// One name of an entry: "Invalid name \"{name}\": {reason}" when refused.
Result<void> validate_entry_name(std::string_view name);

// The names joined with "/", as error texts show them; a text past kQuotedPathCap bytes is
// shown by its two ends, so an error about a deep place stays readable.
std::string rel_text(const Names& names);
inline constexpr std::size_t kQuotedPathCap = 1024;

// A name on disk as the commands take it: the name itself when it is UTF-8, else the name with
// each byte of no UTF-8 form written "\xHH" (two lower-case hex digits). No name a command
// accepts holds a backslash, so the written form never stands for another entry's name.
std::string command_name(std::string_view bytes);
// That form for a name that is not UTF-8, none for one that is (its text is its name).
std::optional<std::string> escaped_name(std::string_view bytes);
// The bytes on disk that a name a command was given stands for: the text itself, or the bytes
// its "\xHH" form writes (only as command_name writes it: a form that spells UTF-8, or any other
// backslash, stays text and is refused). Then checked as validate_entry_name checks it, the
// error quoting the text as given.
Result<std::string> name_on_disk(std::string_view text);

// The walks below, with no judgement of the places they reach: LinkedRoot adds it.

// The place the names lead to, at or under the root, opened, with its canonical path.
Result<FolderHandle> resolve_inside_root(const FolderHandle& root, const Names& names);
// An existing entry below the root; its last name is not resolved, so a link stays the link.
Result<WalkedEntry> resolve_existing_entry(const FolderHandle& root, const Names& names);
// A free place for a new entry in the folder the parent names lead to.
Result<WalkedEntry> resolve_new_entry(const FolderHandle& root, const Names& parent, std::string_view name);

// The entry `names` lead to, or with no names the root itself, refused when it is protected.
Result<WalkedEntry> resolve_entry_or_root(const PathGate& gate, const FolderHandle& root, const Names& names);

// The entry the gate passed, whether it is a real folder, and how many entries its tree holds
// (up to kEntryCountCap).
Result<EntryInfo> inspect_entry(const WritableEntry& entry);
Result<EntryInfo> inspect_entry(const ReadEntry& entry);
// Removes the entry the gate passed: a file or link as itself, a folder with its whole tree, links
// inside it removed as links.
Result<void> delete_entry_permanently(const WritableEntry& entry);

}  // namespace torvane
