// How the folder layer turns a path text into the one path it checks and works on, and how it
// compares two such paths: component by component, names byte for byte, only "/" separating.
#pragma once

#include <compare>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/unique_fd.h"

namespace torvane {

// The names of a path: repeated "/" and "." are dropped, ".." is kept as a name.
std::vector<std::string_view> path_components(std::string_view path);

// A path held as its names, once: the text with repeated "/" and "." names dropped ("/a//b/./"
// is "/a/b", "" a relative path of no names), ".." kept as a name. Names never hold "/", so two
// paths have the same names exactly when they have the same text here: equality, at-or-under
// and set look-ups compare this text directly and never split a path again.
class NormalPath {
 public:
  NormalPath() = default;
  explicit NormalPath(std::string_view path);

  const std::string& text() const { return text_; }
  std::filesystem::path path() const { return std::filesystem::path(text_); }
  bool absolute() const { return !text_.empty() && text_.front() == '/'; }
  std::size_t depth() const { return depth_; }

  // Equal to `base` or below it, name by name.
  bool at_or_under(const NormalPath& base) const;
  // What follows `base` when at_or_under(base): "" for `base` itself, else "/" and the names
  // below it.
  std::string_view below(const NormalPath& base) const;
  // The text of the folder that holds the path of `text` (a NormalPath's text or a part of it
  // ending at a name); none for "/" and "".
  static std::optional<std::string_view> parent_text(std::string_view text);

  friend bool operator==(const NormalPath& a, const NormalPath& b) { return a.text_ == b.text_; }
  friend auto operator<=>(const NormalPath& a, const NormalPath& b) { return a.text_ <=> b.text_; }

 private:
  std::string text_;
  std::size_t depth_ = 0;
};

// Equal name by name, both absolute or both relative.
bool paths_equal(const NormalPath& a, const NormalPath& b);

// `path` is `base` or lies below it, compared name by name.
bool path_at_or_under(const NormalPath& path, const NormalPath& base);

// A set of paths looked up by their names, with no walk over its members.
class NormalPathSet {
 public:
  // False when an equal path was there already.
  bool insert(NormalPath path);
  bool contains(const NormalPath& path) const { return contains_text(path.text()); }
  // `text` as a NormalPath holds it.
  bool contains_text(std::string_view text) const;
  bool erase(const NormalPath& path);
  std::size_t size() const { return paths_.size(); }
  bool empty() const { return paths_.empty(); }
  // The deepest member that `path` is at or under and `accept` takes, if any: one look-up per
  // ancestor of `path`, never a walk over the members.
  template <class Accept>
  const NormalPath* deepest_holding(const NormalPath& path, Accept&& accept) const {
    std::optional<std::string_view> place = path.text();
    for (; place; place = NormalPath::parent_text(*place)) {
      auto found = paths_.find(*place);
      if (found != paths_.end() && accept(*found)) return &*found;
    }
    return nullptr;
  }
  auto begin() const { return paths_.begin(); }
  auto end() const { return paths_.end(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    std::size_t operator()(const NormalPath& path) const { return (*this)(std::string_view(path.text())); }
  };
  struct Equal {
    using is_transparent = void;
    static std::string_view text(std::string_view text) { return text; }
    static std::string_view text(const NormalPath& path) { return path.text(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return text(a) == text(b); }
  };
  std::unordered_set<NormalPath, Hash, Equal> paths_;
};

// The canonical form when the path exists. Otherwise the canonical form of its deepest existing
// ancestor with the missing names appended, outermost first; "." and ".." in that missing part
// are resolved by their meaning as names, so a missing folder cannot be used to climb out of
// the ancestor unnoticed, and a dangling link in it is followed to where a write would land.
// A relative path is first joined to the current folder (left relative when that cannot be
// read). Never fails; callers refuse a path holding NUL before they get here.
NormalPath normalize_path(std::string_view path);
// The same, and where the path is its own canonical form (an existing place reached with no link
// and no ".."), and that place is a folder, the folder itself as that one open found it
// (O_PATH | O_DIRECTORY, no link followed) in `opened`, which is left as it was otherwise: the
// caller need not open it a second time, nor ask whether it is a folder.
NormalPath normalize_path(std::string_view path, UniqueFd& opened);

}  // namespace torvane
