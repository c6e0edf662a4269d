// The page's text documents: reading a file's whole text and saving a text over a file, with a
// guard that never lets text replace a file that looks binary, and the record of the program's
// own saves (the files state) that lets the file watcher tell them from outside changes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <utility>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/access/path_grants.h"
#include "lib/access/user_file.h"
#include "platform/shell/shell.h"
#include "util/error.h"

namespace torvane {

// SipHash-1-3 with an all-zero key over the byte count (u64, little-endian) followed by the
// bytes. Always computed over raw file bytes, never over decoded text.
std::uint64_t content_hash(std::string_view bytes);

// The form under which paths are compared as keys (own writes, watches): repeated "/" and
// inner "." dropped, a trailing "/" ignored, each name kept byte for byte.
std::filesystem::path path_key(std::string_view path);

// What the program itself wrote, by path key. The clock is a parameter so pruning can be tested.
class OwnWrites {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::uint64_t hash = 0;
    Clock::time_point recorded;
  };
  static constexpr std::size_t kPruneAbove = 256;
  static constexpr std::chrono::seconds kMaxAge{60};

  // Prunes first (only above kPruneAbove entries: those aged kMaxAge or more in whole seconds),
  // then records `hash` under the canonical form of `target`, else `target` as given.
  void record(const std::filesystem::path& target, std::uint64_t hash, Clock::time_point now);
  // When the entry for `key` holds `hash`, removes it and answers true: one own save is
  // announced as such once, so the same bytes written later by another program still count.
  bool retire_if_matches(const std::filesystem::path& key, std::uint64_t hash);

  std::optional<Entry> find(const std::filesystem::path& key) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_;
};

// The files area's state: the record of its own saves, which the watch threads read (the
// application declares it before the watches, so it outlasts their threads).
struct FilesState {
  OwnWrites own_writes;
};

// The commands, run on the blocking pool once the row's gate passed the path. `read_file` answers
// the text exactly as stored (a BOM and CR LF stay), as its JSON string text; `write_file` stores
// the UTF-8 bytes of `content` unchanged.
Result<std::string> read_file_json(const ReadablePath& checked);
Result<void> write_file(OwnWrites& own_writes, const WritablePath& checked, std::string_view content);

}  // namespace torvane
