// A walk down and back up a folder tree that holds one folder open at a time and never opens a
// path text: each step is one name, opened from the folder above (never followed when a link),
// and the way back is "..", checked to be the very folder the walk came down from. So a tree of
// any depth costs one descriptor and what the walk keeps of the names, never PATH_MAX or the
// descriptor limit, and a folder swapped or moved on the way cannot lead it elsewhere.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

namespace torvane {

// One entry of a folder as the folder lists it: its name (bytes) and the kind the listing gave
// (a DT_* value; DT_UNKNOWN where the file system does not say).
struct ListedEntry {
  std::string_view name;
  unsigned char type;
};

// What a listing hands each entry to, borrowed for the one call: unlike std::function it never
// allocates, so a listing can run where nothing may (a fork of a threaded process).
class ListedEach {
 public:
  template <typename Each>
    requires(!std::is_same_v<std::remove_cvref_t<Each>, ListedEach> &&
             std::is_invocable_r_v<bool, Each&, const ListedEntry&>)
  ListedEach(Each&& each)  // not explicit: a lambda is passed as it is
      : each_(const_cast<void*>(static_cast<const void*>(std::addressof(each)))),
        call_([](void* held, const ListedEntry& entry) -> bool {
          return (*static_cast<std::remove_reference_t<Each>*>(held))(entry);
        }) {}
  bool operator()(const ListedEntry& entry) const { return call_(each_, entry); }

 private:
  void* each_;
  bool (*call_)(void*, const ListedEntry&);
};

// Calls `each` for every entry of the folder open at `fd` (for reading), "." and ".." left out,
// from the folder's start; `each` answers false to stop. 0 once the listing is done (or
// stopped), else the errno it failed with: a listing cut short is never a folder's end. It
// allocates nothing and takes no lock.
int list_entries(int fd, ListedEach each);

// The same listing, with the system's error when it fails.
Result<void> for_each_listed(int fd, ListedEach each);

// Whether the listing's entry is a real folder (not a link to one); DT_UNKNOWN asks the folder.
bool listed_is_folder(int folder_fd, const ListedEntry& entry);

class FolderWalk {
 public:
  // Starts at the folder `name` of the folder `dir` ("." for `dir` itself), not followed when a
  // link (ELOOP or ENOTDIR then, as openat gives them).
  static Result<FolderWalk> start(int dir, const char* name);

  // The folder the walk is in, open for reading.
  int fd() const { return fd_.get(); }
  // Levels below the start: 0 at the start.
  std::size_t depth() const { return levels_.size() - 1; }
  // The names from the start down to here (empty at the start).
  const std::vector<std::string>& names() const { return names_; }

  // Goes down into the folder `name` of the folder the walk is in. Fails with the system's
  // error (ELOOP or ENOTDIR for a link or anything but a folder, EACCES for one that cannot be
  // read), or ELOOP for a folder that is one of those above it (a bind mount of an ancestor),
  // which a walk would never leave. On failure the walk stays where it was.
  Result<void> enter(const std::string& name);

  // Goes back up to the folder above (never above the start). The folder left by ".." must be
  // the one the walk came down from; where it is not (moved meanwhile), the walk goes down
  // again from the start's own folder by the names, or fails with ENOENT when that no longer
  // leads to the same folders.
  Result<void> climb();

 private:
  struct Level {
    dev_t dev;
    ino_t ino;
  };
  FolderWalk(int parent, std::string first) : parent_(parent), first_(std::move(first)) {}
  Result<void> redescend();

  int parent_;         // the caller's folder that holds the start; borrowed
  std::string first_;  // the start's name in it
  UniqueFd fd_;
  std::vector<Level> levels_;
  std::vector<std::string> names_;
  // The identities of the folders on the way down, for a look-up per step rather than a scan.
  std::unordered_multiset<std::uint64_t> above_;
};

// What a visit of a tree does at each step; the walk given stands where the step is.
struct FolderVisit {
  // In each folder reached (the walk's own first): the names of its folders to go into, the
  // last one first; none to end the visit there, with success; an error ends it with the error.
  std::function<Result<std::optional<std::vector<std::string>>>(FolderWalk&)> list;
  // A folder listed that could not be entered (the walk stays where it was), with enter's
  // error; an error ends the visit. Unset: it is passed by.
  std::function<Result<void>(FolderWalk&, const std::string& name, const Error& error)> not_entered;
  // After the walk came back up from the folder `name`, standing in the one that holds it; an
  // error ends the visit. Unset: nothing.
  std::function<Result<void>(FolderWalk&, const std::string& name)> left;
};

// Visits the tree below where `walk` stands, depth first, one folder open at a time: each
// folder's folders are kept by name until the walk is back up to take them. A climb that fails
// ends the visit with its error; the walk ends where the visit stopped.
Result<void> visit_tree(FolderWalk& walk, const FolderVisit& visit);

}  // namespace torvane
