// The one pattern builder of every search: the search record, its compiled pattern (Unicode,
// multi-line, linear-time matching), the iteration over successive matches, replacement
// templates, and byte to UTF-16 offsets. Compiling can fail (a pattern too big for the limits
// is "Pattern is too complex"), and so can taking a subject that is not UTF-8; matching then
// never fails.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json_record.h"

struct TvRegex;
struct TvMatcher;
struct TvSubject;

namespace torvane {

inline constexpr std::size_t kQueryMaxChars = 2000;
inline constexpr std::string_view kTooComplexText = "Pattern is too complex";
inline constexpr std::string_view kSubjectNotUtf8Text = "The searched text is not valid UTF-8";

struct SearchOptions {
  std::string query;
  bool case_sensitive = false;
  bool whole_word = false;
  bool use_regex = false;
};
// The object form or an array of the four values in the order query, caseSensitive, wholeWord,
// useRegex; every key required.
json::Read<SearchOptions> read_search_options(const json::Node& node);

// Compiled once, then used read-only by every thread that searches with it.
class SearchRegex {
 public:
  struct Engines {
    TvRegex* pattern = nullptr;
    // The pattern behind one character of any kind, for a search that resumes after the text's
    // start; null when the pattern has no \b or \B. The engine judges those at the very place a
    // search starts as if the text began there, but sees the text before any later place.
    TvRegex* resumed = nullptr;
    // The pattern is a plain text whose matches count only between word boundaries, checked by
    // the walker (see build_search_regex).
    bool bounded_literal = false;
  };
  explicit SearchRegex(Engines engines);
  const TvRegex* engine() const { return engine_.get(); }
  const TvRegex* resumed() const { return resumed_.get(); }
  bool bounded_literal() const { return bounded_literal_; }

 private:
  struct Free {
    void operator()(TvRegex* engine) const;
  };
  std::shared_ptr<TvRegex> engine_;
  std::shared_ptr<TvRegex> resumed_;
  bool bounded_literal_ = false;
};

// "Search text is too long (max 2000 characters)", "Pattern is too complex" (the compiled form
// needs more than 4 MiB), or the engine's own text for a pattern that does not compile.
Result<SearchRegex> build_search_regex(const SearchOptions& options);

struct MatchSpan {
  std::size_t start = 0;  // byte offsets into the subject
  std::size_t end = 0;
};

// A text checked as UTF-8 once, when it is made, and then searched by any number of walkers on
// any threads without being checked again: a text kept from one search to the next. It stays
// where it was made (the check holds its bytes' place).
class CheckedText {
 public:
  explicit CheckedText(std::string text);
  ~CheckedText();
  CheckedText(const CheckedText&) = delete;
  CheckedText& operator=(const CheckedText&) = delete;
  const std::string& text() const { return text_; }

 private:
  friend class MatchWalker;
  std::string text_;
  TvSubject* subject_ = nullptr;  // null when the text is not UTF-8
};

// One thread's walk over the matches of one pattern in one subject, left to right, never
// overlapping, in time linear in the subject. The subject outlives the walker's use of it; it
// is matched whole, with a start offset, so "^" and "\b" see the text before the offset. An
// empty match right where the previous match ended is passed over.
class MatchWalker {
 public:
  explicit MatchWalker(const SearchRegex& regex);
  ~MatchWalker();
  MatchWalker(const MatchWalker&) = delete;
  MatchWalker& operator=(const MatchWalker&) = delete;

  // Starts over on a new subject, checked as UTF-8 here once for the whole walk: one that is not
  // is refused with kSubjectNotUtf8Text and has no matches.
  Result<void> reset(std::string_view subject);
  // The same for a text checked when it was made: nothing is checked again. It outlives the
  // walker's use of it.
  Result<void> reset(const CheckedText& subject);
  // The next match, or none at the end. The walker hands the engine only character boundaries
  // of a checked subject, so the engine's only other answer is a caught fault of its own,
  // which ends the walk as the end of the subject does.
  std::optional<MatchSpan> next();
  // The text of capture group `number` of the last match; empty when unset or absent. The groups
  // are found on first asking, so a search that wants none pays nothing for them.
  std::string_view group(std::size_t number) const;
  std::string_view named_group(std::string_view name) const;

 private:
  Result<void> start(std::string_view subject, const TvSubject* active, int rc);
  TvMatcher* group_matcher() const;
  bool find_groups() const;

  const SearchRegex& regex_;
  TvMatcher* matcher_ = nullptr;
  TvMatcher* resumed_ = nullptr;
  TvSubject* checked_ = nullptr;        // the walker's own, for a subject it checks itself
  const TvSubject* active_ = nullptr;   // the subject searched: its own, or a checked text's
  std::string_view subject_;
  std::size_t pos_ = 0;
  std::optional<std::size_t> last_end_;
  std::optional<MatchSpan> last_;
  mutable bool groups_found_ = false;
  bool done_ = false;
};

// $$ → "$"; ${name} and $name (the longest run of [A-Za-z0-9_]) → that group, a number naming
// a group by number; a group that is missing or unset → empty; any other "$" stays as written.
std::string expand_template(std::string_view replacement, const MatchWalker& match);

// Byte offsets to UTF-16 offsets over one text, asked in increasing order: each byte is walked once.
class Utf16Cursor {
 public:
  explicit Utf16Cursor(std::string_view text) : text_(text) {}
  std::size_t offset(std::size_t byte_offset);

 private:
  std::string_view text_;
  std::size_t byte_ = 0;
  std::size_t units_ = 0;
};

}  // namespace torvane
