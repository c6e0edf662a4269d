// The gate every user-chosen path passes. Sensitive places (grant_policy.h: the data folder,
// dot-names and "AppData" below the home folder, and every write outside the home folder) need a
// grant; the user is asked once with a modal prompt (access_prompt.h) and an acceptance is
// remembered in path_grants.json (grants_file.h). Linked folders registered here may be granted
// as a whole from that prompt.
//
// Locks: the prompt lock before the grant-uses lock, which comes before the grant-store lock or
// the linked-roots lock; the last two are never held together, and none is held while a dialog
// waits without the prompt lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/access/access_prompt.h"
#include "lib/access/checked_path.h"
#include "lib/access/folder_handle.h"
#include "lib/access/grant_policy.h"
#include "lib/access/grants_file.h"
#include "lib/access/path_norm.h"
#include "lib/access/user_path.h"
#include "platform/shell/shell.h"
#include "util/error.h"

namespace torvane {

// The gate's state. Each application has its own (AccessState), handed to every area that works
// on a user-chosen path.
class PathGate {
 public:
  // The gate of the data folder `data`, which it protects and keeps its grants file in, and of
  // the homes of `home`, whose hidden places it protects.
  PathGate(DataFolder data, HomeFolder home)
      : data_(std::move(data)), home_(std::move(home)), places_(GatePlaces::of(data_, home_)) {}
  PathGate(const PathGate&) = delete;
  PathGate& operator=(const PathGate&) = delete;

  // A file-system root, the home folder or one of its ancestors, the data folder or one of its
  // ancestors. A path holding NUL counts as protected.
  bool is_protected_root(std::string_view path) const;
  // The same judgement of a path already normalized (or read back from a descriptor), taken as
  // it is: what is judged is the text the caller keeps.
  bool is_protected_place(std::string_view norm) const;
  bool is_protected_place(const ReadablePath& checked) const;

  // The normalized path, on which the caller then works, or "Access to {path} was denied.",
  // "save path grants: {error}" or the writer's error. Blocks while the prompt is open: never
  // call it on the UI thread. The read check answers a ReadablePath, which goes to readers only;
  // the write check answers the WritablePath the writers and removers demand (it covers reading).
  Result<ReadablePath> ensure_readable(Shell& shell, std::string_view path);
  Result<ReadablePath> ensure_readable(Shell& shell, const UserPath& path);
  Result<WritablePath> ensure_writable(Shell& shell, std::string_view path);
  Result<WritablePath> ensure_writable(Shell& shell, const UserPath& path);
  // Where the prompts stand: a mark is current while no prompt opened since it was taken.
  struct PromptMark {
    std::uint64_t turns = 1;  // odd: taken while a prompt was open, never current
  };
  PromptMark prompt_mark() const { return PromptMark{prompt_turns_.load()}; }
  bool unprompted_since(PromptMark mark) const { return mark.turns % 2 == 0 && prompt_turns_.load() == mark.turns; }

  // The check of a linked folder's root: the text is normalized once, that form registered as a
  // linked root (unless protected) and checked, and the same form answered. With it, the folder
  // itself where normalizing opened it as a folder with no link followed and no prompt opened
  // since (the checked text names it then); none where it is still to be opened.
  struct CheckedRoot {
    ReadablePath path;
    std::optional<FolderHandle> opened;
    PromptMark opened_at;  // when `opened` was opened
  };
  Result<CheckedRoot> ensure_linked_root(Shell& shell, const UserPath& root, AccessKind kind);
  // The checks of places reached by names below an open folder: the place is the path the
  // system reports for the folder's descriptor (its known path where it cannot say) joined with
  // the entry's name, judged as it is, never resolved. Each asks as ensure_readable does and
  // answers what it judged, in the form its use takes: the folder itself, or the entry for a
  // writer or for a reader. Given `known_since`, the walk's known path is judged as long as no
  // prompt opened since that mark: walked by descriptors from a folder whose path was known then,
  // each place is where its names say, short of a move in the moments between, which asking the
  // system would not close either (the folder may move just after the answer). A prompt can wait
  // for as long as the user likes, so after one the system is asked.
  Result<FolderHandle> ensure_walked_folder(Shell& shell, FolderHandle folder, AccessKind kind,
                                            std::optional<PromptMark> known_since = std::nullopt);
  Result<WritableEntry> ensure_walked_writable(Shell& shell, WalkedEntry entry,
                                               std::optional<PromptMark> known_since = std::nullopt);
  Result<ReadEntry> ensure_walked_readable(Shell& shell, WalkedEntry entry,
                                           std::optional<PromptMark> known_since = std::nullopt);
  // Whether the place `name` ("" for the folder itself) below the open folder `folder_fd`
  // (known as `known`) needs no grant or has one; never asks.
  bool walked_is_covered(int folder_fd, const std::filesystem::path& known, std::string_view name, AccessKind kind);
  // The write check of the entry `name` of a folder checked for writing, as it is, its own name
  // never resolved: a link there is judged as the link, for a command that works on the link
  // itself (a delete). `name` is one name, not "." or "..".
  Result<WritableEntryPath> ensure_writable_entry(Shell& shell, const WritablePath& folder, std::string_view name);
  // The normalized path when a read of it needs no grant or is covered, none otherwise; never
  // asks, never changes anything.
  std::optional<ReadablePath> granted_silently(std::string_view path);
  std::optional<ReadablePath> granted_silently(const UserPath& path);
  // The same check for many paths in one batch (a search over many tabs), each judged against
  // the home and data folders as they were found once when the batch was made: finding them
  // costs more system calls than the check of a path itself. It lives for one batch, so it
  // never judges against places older than the batch.
  class SilentReads {
   public:
    std::optional<ReadablePath> granted(const UserPath& path) const;

   private:
    friend class PathGate;
    SilentReads(PathGate& gate, GatePlaces places) : gate_(gate), places_(std::move(places)) {}
    PathGate& gate_;
    GatePlaces places_;
  };
  SilentReads silent_reads();
  // Runs `use` when a read of `checked`, judged as it was checked (not resolved again), still
  // needs no grant or is covered; answers whether it ran. forget_access waits for the uses in
  // progress, so once it returns none that relied on a forgotten grant is still running: what
  // outlasts its check (a watch) does its announcing in here. `use` is brief and never calls the gate.
  bool while_read_granted(const ReadablePath& checked, const std::function<void()>& use);
  // Normalizes the root once and adds that form unless it is protected or already there.
  void register_linked_root(std::string_view root);
  // The same for each root in turn, judged against the places as they are once for the list.
  void register_linked_roots(const std::vector<std::string>& roots);
  // Drops the root from the linked roots and every grant at or under it; writes the file only
  // when a grant was removed.
  Result<void> forget_access(std::string_view root);

  std::vector<std::string> linked_roots();
  // The home folder the gate protects, for the commands that name a place below it.
  const HomeFolder& home() const { return home_; }
  Grants grants();

 private:
  // The grant-store lock is held. A read the system refused is the error "load path grants: ...".
  Result<Grants*> store();
  Result<const GrantIndex*> index();  // the same, as looked up; the grant-store lock is held
  // Whether `norm`, normalized, needs a grant and has one, or the user gives one now.
  Result<void> check_normalized(Shell& shell, const NormalPath& norm, AccessKind kind);
  // The same for the place `name` ("" for the folder itself) below the open folder `folder_fd`.
  Result<void> check_walked(Shell& shell, int folder_fd, const std::filesystem::path& known, std::string_view name,
                            AccessKind kind, std::optional<PromptMark> known_since);
  std::optional<ReadablePath> granted_silently(std::string_view path, const GatePlaces& places);
  // `norm` needs no grant for `kind` or has one.
  bool covered(const NormalPath& norm, AccessKind kind, const GatePlaces& places);
  void add_root(NormalPath norm, const GatePlaces& places);
  std::optional<std::string> deepest_root(const NormalPath& norm, const GatePlaces& places);
  // The places the rules name, resolved once when the gate is made: a check walks no path of
  // them again.
  const GatePlaces& current_places() const { return places_; }

  const DataFolder data_;
  const HomeFolder home_;
  const GatePlaces places_;
  std::mutex prompt_mutex_;
  // Counted up as each prompt opens and again as it closes (one at a time, under the prompt lock).
  std::atomic<std::uint64_t> prompt_turns_{0};
  // Shared by the uses of while_read_granted, taken alone while forget_access removes grants.
  std::shared_mutex uses_mutex_;
  std::mutex grants_mutex_;
  std::optional<Grants> grants_;  // as the file holds them
  GrantIndex grant_index_;        // made from grants_ on the first look-up after a change
  bool index_current_ = false;
  std::mutex roots_mutex_;
  std::vector<NormalPath> roots_;  // in the order registered
  NormalPathSet root_index_;       // the same roots, looked up by their names
};

struct AccessState {
  AccessState(DataFolder data, HomeFolder home) : gate(std::move(data), std::move(home)) {}
  PathGate gate;
};

}  // namespace torvane
