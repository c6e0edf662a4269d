// A path the gate passed, in the form it checked: absolute and normalized, so every name that
// exists is the one on disk and none is a link. Only the gate makes one, and every way to open,
// list or write a user's path takes one: a path text cannot reach the file system without its
// check, and what was checked is never resolved again.
//
// The type says what was checked. A ReadablePath passed a read check and goes to readers only; a
// WritablePath passed a write check (which covers reading) and is what the writers and removers
// demand. The raw text reaches only the openers in access/ (checked_path_text.h); everyone else
// gets the text to show.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace torvane {

class PathGate;
struct CheckedPathText;

class ReadablePath {
 public:
  // The path as replies and messages show it (UTF-8, bytes that are not written as U+FFFD).
  std::string display() const;
  // The same place, compared component by component.
  bool same_place(const ReadablePath& other) const;
  // An order of places, component by component.
  bool place_before(const ReadablePath& other) const;

 protected:
  explicit ReadablePath(std::filesystem::path path) : path_(std::move(path)) {}

 private:
  friend class PathGate;
  friend struct CheckedPathText;
  std::filesystem::path path_;
};

class WritablePath : public ReadablePath {
 private:
  friend class PathGate;
  explicit WritablePath(std::filesystem::path path) : ReadablePath(std::move(path)) {}
};

// The path of one entry of a folder checked for writing, its own name judged as itself (a link
// there is the link, never what it leads to): held unopened until a removal of that one entry
// opens it as a WritableEntry.
class WritableEntryPath {
 public:
  const WritablePath& folder() const { return folder_; }
  const std::string& name() const { return name_; }

 private:
  friend class PathGate;
  WritableEntryPath(WritablePath folder, std::string_view name) : folder_(std::move(folder)), name_(name) {}
  WritablePath folder_;
  std::string name_;
};

}  // namespace torvane
