// Watching open files for changes made by other programs. Each watched file has watches on the
// folders of its path (path_chain.h) and a timer on the I/O loop: a report about the file or a
// name on its way restarts the timer, so that a burst settles, and the timer has the path
// followed again and the file read (on a thread of the state's, never on the loop) and
// "file-changed" announced unless the bytes are the program's own save or what it announced last,
// or the file's read grant has since been forgotten. A watch whose path can no longer be watched
// says so once ("file-watch-failed") and watches nothing more.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/files/text_files.h"
#include "cmd/watch/watch_state.h"
#include "core/command_row.h"
#include "lib/access/path_grants.h"
#include "lib/access/user_path.h"
#include "platform/watch/dir_watch.h"
#include "util/error.h"
#include "util/json.h"

namespace torvane {

inline constexpr std::chrono::milliseconds kWatchQuietPeriod{200};

// The payload of "file-changed" for the bytes read, the format chosen by the extension of
// `path` as the page gave it: "pdf" (no content), "xmd"/"txmd" parsed (a broken one goes as
// text), else "text". Content is decoded lossily; absent keys are left out.
json::OrderedValue file_changed_payload(std::string_view path, std::string_view bytes);

// "file-watch-failed": the payload says which watch (`path`, as the page gave it) and why
// (`error`); the watch is gone, and a new watch_file of the path tries again.
inline constexpr std::string_view kWatchFailedEvent = "file-watch-failed";

// The reads of the watched file once a burst has settled, and their announcements.
struct FileAnnouncer {
  // The file's bytes, read at the checked path as it stands now, opened afresh with no link
  // followed: never through a folder that has since left the path. Touches only what the
  // announcer holds: a read that outlasts its watch's end (a hung file system) goes on alone,
  // and the gate, the own-writes record and the state may have gone by then. Only announce and
  // say_failed, which the watch's end waits for, touch those.
  Result<std::string> read() const;
  // Announces `bytes`, read in a read begun at `read_started`, unless they are an own save,
  // what was announced last, or a read of the file is no longer granted: a forgotten grant
  // silences the watch until it is back. The read spends the path's own-save record.
  void announce(const std::string& bytes, std::chrono::steady_clock::time_point read_started);
  // Says that the path can no longer be watched, and why.
  void say_failed(const Error& error);

  std::shared_ptr<WatchOutlet> outlet;
  OwnWrites* own_writes;
  PathGate* gate;
  // The path the gate checked; the grant is asked for it again before each announcement.
  ReadablePath checked;
  std::filesystem::path key;  // the watch key: the file's path in path_key form
  std::string path;  // as the page gave it
  WatchRead read_bytes;  // empty: UserFile::open_in and a whole read
  std::optional<std::uint64_t> last_announced;
};

// The key of a watch of `path`: the path as the gate normalizes it, in path_key form.
std::filesystem::path watch_key(std::string_view path);

// The commands. `watch_file` errors: "Access to {path} was not allowed.", "path has no parent
// directory", "path has no file name" or the folder watch's own text. A path watched already is
// followed again (watch_state.h): ok only while it is really watched. `unwatch_file` waits for
// the watch's read in progress within the state's read bound and reports one that outlasts it.
Result<void> watch_file(WatchState& state, PathGate& gate, OwnWrites& own_writes, Shell& shell, const UserPath& path);
bool unwatch_file(WatchState& state, const UserPath& path);

CommandRows watch_commands_rows(WatchState& watches, PathGate& gate, OwnWrites& own_writes);

}  // namespace torvane
