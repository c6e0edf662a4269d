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
// A record tells the watch of its file that the bytes it reads next are the program's own save;
// it is spent by that read, whatever the bytes, so it never hides a later outside change.
class OwnWrites {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::uint64_t hash = 0;
    Clock::time_point recorded;
    std::optional<Clock::time_point> landed;  // when the save's bytes were in place, once they are
  };
  static constexpr std::size_t kPruneAbove = 256;
  static constexpr std::chrono::seconds kMaxAge{60};
  // How long a record can wait for its watch's read: a save's own change is read within the
  // quiet period, so an older record stands for nothing the watch is still to read.
  static constexpr std::chrono::seconds kSpendWithin{5};

  // Prunes first (only above kPruneAbove entries: those aged kMaxAge or more in whole seconds),
  // then records `hash` under the canonical form of `target`, else `target` as given. Answers
  // the key it recorded under.
  std::filesystem::path record(const std::filesystem::path& target, std::uint64_t hash, Clock::time_point now);
  // The save recorded under `key` with `hash` is on disk as of `now`.
  void landed(const std::filesystem::path& key, std::uint64_t hash, Clock::time_point now);
  // What a read of a watched file found, as against the program's save of it.
  enum class SavedRead {
    NoSave,          // no save is on record: the page holds what it was last told
    OwnSave,         // the saved bytes: the page holds them already
    SaveOverwritten, // other bytes, read after the save landed: the page holds the saved ones
    SaveUnderWay,    // other bytes, read before the save landed: the save's own change follows
  };
  // The watch of `key` read bytes hashing to `hash` in a read begun at `read_started`. The
  // record goes with the answer, but for SaveUnderWay, where it waits for the next read; and a
  // record kSpendWithin old goes unasked (NoSave).
  SavedRead spend(const std::filesystem::path& key, std::uint64_t hash, Clock::time_point read_started, Clock::time_point now);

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
