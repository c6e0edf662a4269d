// Searching many tabs at once: per tab with matches, how many it holds and the first ones as
// one-line snippets with the match marked. Up to four threads share the work; a search with a
// newer number makes older ones stop between tabs and report themselves cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/access/user_path.h"
#include "lib/search/search_pattern.h"
#include "core/runtime.h"
#include "util/file_stamp.h"
#include "util/error.h"
#include "util/json_record.h"

namespace torvane {

class PathGate;
class NotesLock;

inline constexpr std::size_t kTabSearchThreads = 4;
inline constexpr std::uint64_t kTabCountCap = 10'000;
inline constexpr std::size_t kHitsPerTab = 100;
inline constexpr std::size_t kSharedHitCap = 2000;
inline constexpr std::size_t kSnippetBefore = 50;
inline constexpr std::size_t kHighlightChars = 120;
inline constexpr std::size_t kSnippetAfter = 90;

struct TabSearchInput {
  static constexpr bool kNamesUserPaths = true;
  std::string id;
  std::optional<std::string> content;
  std::optional<UserPath> path;  // read only when the gate's silent check passes it
};
json::Read<TabSearchInput> read_tab_search_input(const json::Node& node);
json::Read<std::vector<TabSearchInput>> read_tab_search_inputs(const json::Node& node);

struct SearchHit {
  std::uint64_t line = 0;
  std::uint64_t occurrence = 0;
  std::string snippet;
  std::uint64_t hl_start = 0;  // UTF-16 units from the snippet's start
  std::uint64_t hl_end = 0;
  bool cut_start = false;
  bool cut_end = false;
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

struct TabHits {
  std::string id;
  std::uint64_t total = 0;
  bool capped = false;
  std::vector<SearchHit> hits;
};

struct TabSearchResult {
  std::uint64_t gen = 0;
  std::vector<TabHits> tabs;
  bool truncated = false;
  bool cancelled = false;
};
std::string reply_json(const TabSearchResult& result);

// The byte position n characters after `pos`, or the end of the text.
std::size_t advance_chars(std::string_view text, std::size_t pos, std::size_t n);

// The hit for a match from byte `start` to byte `end` of `text` on line `line`, whose line
// begins at byte `line_start`.
SearchHit build_search_hit(std::string_view text, std::size_t line_start, std::uint64_t line, std::size_t start,
                           std::size_t end);

// The searchable texts of stored tabs and of tabs backed by a user's file as last read, by
// file, each with the stamp of the file it was read from, so a search reads again only the
// files that changed since. A stamp taken
// within a second of a change is not trusted (a file system's clock may not tick between two
// writes of the same size), so such a file is read again each time until it has settled.
// Shared by the search threads.
class StoredTabTexts {
 public:
  using Text = std::shared_ptr<const CheckedText>;  // null: the file did not decode
  // The text kept for the file when `stamp` is the one it was read under.
  std::optional<Text> find(const std::string& file, const FileStamp& stamp) const;
  void put(const std::string& file, const FileStamp& stamp, Text text);
  void drop(const std::string& file);

 private:
  struct Entry {
    FileStamp stamp;
    Text text;
  };
  // Beyond this many bytes of text, files are read on every search instead.
  static constexpr std::size_t kKeptBytes = std::size_t{1} << 30;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t kept_bytes_ = 0;
};

// The find area's state: the highest search number given so far, and what the searches have
// read of the stored tabs.
struct FindState {
  std::atomic<std::uint64_t> generation{0};
  StoredTabTexts stored_tabs;
};

// Where a tab's text comes from: a path passes the gate (silently), a stored tab is read under
// the notes lock.
struct TabSources {
  PathGate& gate;
  NotesLock& notes;
};

// The workers run on threads of `runtime`'s own, which words a failed worker's text.
Result<TabSearchResult> search_tabs(Runtime& runtime, FindState& state, const TabSources& sources,
                                    std::uint64_t gen, const SearchOptions& options,
                                    const std::vector<TabSearchInput>& tabs);

}  // namespace torvane
