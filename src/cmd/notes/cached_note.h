// A parsed tab file as the tab cache holds it: immutable once cached and shared, so that a
// reader can take it under the notes lock and keep reading it after the lock is released, while
// writers replace the cache entry. The content's case fold for search, and the sketch of its
// byte pairs, are made on first need and kept with the note, so they are made once per
// content rather than once per search.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/notes/note_file.h"
#include "cmd/notes/pair_sketch.h"

namespace torvane {

class SharedNote {
 public:
  explicit SharedNote(NoteFile note) : note_(std::move(note)) {}
  SharedNote(const SharedNote&) = delete;
  SharedNote& operator=(const SharedNote&) = delete;

  const NoteFile& note() const { return note_; }

  // The text that `find_folded` searches for a lower-cased needle: the content itself when
  // lowering it changes only ASCII letters, else its fold (case_fold.h). Safe from any thread.
  std::string_view search_text() const;
  // Whether `search_text` is the content itself, so offsets into it are offsets into the
  // content; else map them back with `unfold_range`.
  bool searches_content() const;
  // False only when `search_text` cannot hold the needle whose sketch this is, which a search
  // then skips without reading the text.
  bool may_hold(const PairSketch& needle) const;

 private:
  void fold() const;

  NoteFile note_;
  mutable std::once_flag folded_once_;
  mutable std::optional<std::string> folded_;
  // None for a short content, whose scan costs no more than its sketch's.
  mutable std::unique_ptr<const PairSketch> sketch_;
};

// The tab cache's value for one id: the shared note, or nothing for an id known to have no
// readable file. Reads like an optional NoteFile.
class CachedNote {
 public:
  CachedNote() = default;
  CachedNote(std::nullopt_t) {}  // implicit, like the optional it stands for
  CachedNote(NoteFile note) : note_(std::make_shared<const SharedNote>(std::move(note))) {}

  explicit operator bool() const { return note_ != nullptr; }
  const NoteFile& operator*() const { return note_->note(); }
  const NoteFile* operator->() const { return &note_->note(); }
  // The note itself, for a reader that keeps it past the lock; null for nothing.
  const std::shared_ptr<const SharedNote>& share() const { return note_; }

 private:
  std::shared_ptr<const SharedNote> note_;
};

}  // namespace torvane
