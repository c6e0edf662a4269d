// Watching open files for changes made by other programs. Each watched file has a folder watch
// whose handler only sends wake-ups, and a watch thread that lets a burst settle, reads the
// file and announces "file-changed" unless the bytes are the program's own save or what it
// announced last.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cmd/access/path_grants.h"
#include "cmd/files/text_files.h"
#include "cmd/watch/watch_state.h"
#include "core/command_row.h"
#include "platform/watch/dir_watch.h"
#include "util/error.h"
#include "util/json.h"

namespace torvane {

inline constexpr std::chrono::milliseconds kWatchQuietPeriod{200};

// Empty messages from a folder watch to its watch thread. Unbounded in effect: it counts.
class WakeChannel {
 public:
  enum class Wait { Message, Closed, Timeout };
  void send();
  void close();
  Wait wait();  // without limit
  Wait wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

// One report of the folder watch: creations, modifications (renames under either name) and
// lost events wake the thread when they concern `file_name`, compared byte for byte.
void forward_watch_event(const ChangeReport& report, std::string_view file_name, WakeChannel& channel);

// The payload of "file-changed" for the bytes read, the format chosen by the extension of
// `path` as the page gave it: "pdf" (no content), "xmd"/"txmd" parsed (a broken one goes as
// text), else "text". Content is decoded lossily; absent keys are left out.
json::OrderedValue file_changed_payload(std::string_view path, std::string_view bytes);

// The watch thread's body; ends when the channel closes.
void file_watch_loop(std::shared_ptr<WakeChannel> channel, std::shared_ptr<WatchOutlet> outlet, OwnWrites& own_writes,
                     std::filesystem::path key, std::string path);

// The canonical form of `path`, else `path` as given, in path_key form.
std::filesystem::path watch_key(std::string_view path);

// The commands. `watch_file` errors: "Access to {path} was not allowed.", "path has no parent
// directory", "path has no file name" or the folder watch's own text.
Result<void> watch_file(WatchState& state, PathGate& gate, OwnWrites& own_writes, Shell& shell, std::string_view path);
bool unwatch_file(WatchState& state, std::string_view path);

CommandRows watch_commands_rows(WatchState& watches, PathGate& gate, OwnWrites& own_writes);

}  // namespace torvane
