// A parsed tab file as the tab cache holds it: immutable once cached and shared, so that a
// reader can take it under the notes lock and keep reading it after the lock is released, while
// writers replace the cache entry. The content's case fold for search, and the sketch of its
// byte pairs, are made on first need and kept with the note, so they are made once per
// content rather than once per search; so are the memos that readers write from it.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/notes/note_file.h"
#include "cmd/notes/pair_sketch.h"

namespace torvane {

// Something a reader writes from a note and keeps with it while the note is unchanged (the
// agent interface's reply and entity tag), so that the next read of the same content takes
// it as it is. A reader tells its own memos by their type.
class NoteMemo {
 public:
  virtual ~NoteMemo() = default;
};

class SharedNote {
 public:
  // A note keeps at most this many memos: one whose index entry keeps changing (the reply
  // names its group) is written anew for each read once they are taken.
  static constexpr std::size_t kMaxMemos = 4;

  explicit SharedNote(NoteFile note) : note_(std::move(note)) {}
  ~SharedNote();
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

  // The first kept memo of type M for which `fits(memo)` holds, or null. Safe from any thread
  // and takes no lock: a memo, once kept, stays as it is for as long as the note.
  template <class M, class Fits>
  const M* find_memo(const Fits& fits) const {
    for (const auto& slot : memos_) {
      const NoteMemo* kept = slot.load(std::memory_order_acquire);
      if (kept == nullptr) return nullptr;
      if (const auto* memo = dynamic_cast<const M*>(kept); memo != nullptr && fits(*memo)) return memo;
    }
    return nullptr;
  }
  // Keeps `memo` with the note unless one of its type that `fits` is kept already (another
  // reader wrote the same meanwhile) or every place is taken. Safe from any thread.
  template <class M, class Fits>
  void offer_memo(std::unique_ptr<const M> memo, const Fits& fits) const {
    std::lock_guard guard(memo_mutex_);
    if (find_memo<M>(fits) == nullptr) keep_memo(std::move(memo));
  }

 private:
  void fold() const;
  // With memo_mutex_ held.
  void keep_memo(std::unique_ptr<const NoteMemo> memo) const;

  NoteFile note_;
  mutable std::once_flag folded_once_;
  mutable std::optional<std::string> folded_;
  // None for a short content, whose scan costs no more than its sketch's.
  mutable std::unique_ptr<const PairSketch> sketch_;
  // Filled in order and never emptied while the note lives; owned (deleted with the note).
  mutable std::array<std::atomic<const NoteMemo*>, kMaxMemos> memos_{};
  mutable std::mutex memo_mutex_;  // taken only to keep one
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
