#include "cmd/watch/file_watch.h"

#include <condition_variable>
#include <cstdio>
#include <map>

#include "cmd/files/file_extension.h"
#include "cmd/files/text_files.h"
#include "cmd/files/xmd.h"
#include "lib/access/path_arg.h"
#include "lib/access/path_grants.h"
#include "lib/access/path_norm.h"
#include "lib/access/user_file.h"
#include "util/ascii.h"
#include "util/json_record.h"
#include "util/json_write.h"
#include "util/unicode.h"

namespace torvane {
namespace fs = std::filesystem;
namespace {

// The watched file's timer, shared by the folder watch's handler, which arms it, and the
// watcher, which takes it away so that no handler can arm it once the watcher has gone.
struct QuietTimer {
  std::mutex mutex;
  std::unique_ptr<LoopTimer> timer;  // under `mutex`
};

// The watched file's reads: off the loop, since a read can block on a slow disk, and one at a
// time; a burst that settles during a read gets one more read after it. Shared by the watcher
// and the read's thread, so that a read left running past the watcher's end touches only this.
struct FileReads {
  explicit FileReads(FileAnnouncer announcer) : announcer(std::move(announcer)) {}

  std::mutex mutex;
  std::condition_variable idle;
  bool running = false;  // under `mutex`
  bool again = false;    // under `mutex`
  // Held while announcing, so that ending waits for an announcement, never for a read.
  std::mutex announcing;
  bool ended = false;  // set under both locks: the watcher has gone
  FileAnnouncer announcer;  // the running read's only

  // From the timer: starts the read, or asks the running one for another.
  void settle(ThreadOwner& readers, const std::shared_ptr<FileReads>& self) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      if (running) {
        again = true;
        return;
      }
      running = true;
    }
    auto started = readers.start([self](std::stop_token stop) {
      for (;;) {
        auto bytes = self->announcer.read();
        {
          std::lock_guard use(self->announcing);
          if (!self->ended && bytes) self->announcer.announce(*bytes);
        }
        std::lock_guard lock(self->mutex);
        if (!self->again || self->ended || stop.stop_requested()) {
          self->running = false;
          self->idle.notify_all();
          return;
        }
        self->again = false;
      }
    });
    if (!started) {
      std::lock_guard lock(mutex);
      running = false;
      idle.notify_all();
    }
  }

  // From the watcher's end: nothing is announced after it returns and no read starts; a
  // running read is waited for until `deadline`. Answers whether none is left running.
  bool end(std::chrono::steady_clock::time_point deadline) {
    {
      std::lock_guard use(announcing);
      std::lock_guard lock(mutex);
      ended = true;
    }
    std::unique_lock lock(mutex);
    return idle.wait_until(lock, deadline, [&] { return !running; });
  }
};

// Owns its folder watch, its timer and its reads. Ending it ends the watch, then the timer,
// then the reads: nothing is announced after, and a read in progress gets until the deadline.
class DirectoryFileWatcher final : public FileWatcher {
 public:
  DirectoryFileWatcher(std::unique_ptr<DirWatch> watch, std::shared_ptr<QuietTimer> quiet, std::shared_ptr<FileReads> reads)
      : reads_(std::move(reads)), quiet_(std::move(quiet)), watch_(std::move(watch)) {}
  // Without waiting: the state's readers give a read left running its bound.
  ~DirectoryFileWatcher() override { end(std::chrono::steady_clock::time_point::min()); }

  bool end(std::chrono::steady_clock::time_point deadline) override {
    if (ended_) return true;
    ended_ = true;
    watch_.reset();
    std::unique_ptr<LoopTimer> timer;
    {
      std::lock_guard lock(quiet_->mutex);
      timer = std::move(quiet_->timer);
    }
    timer.reset();
    return reads_->end(deadline);
  }

 private:
  std::shared_ptr<FileReads> reads_;
  std::shared_ptr<QuietTimer> quiet_;
  std::unique_ptr<DirWatch> watch_;
  bool ended_ = false;
};

json::OrderedValue ordered(const json::Value& value) { return json::OrderedValue(value); }

}  // namespace

bool watch_event_concerns(const ChangeReport& report, std::string_view file_name) {
  if (report.error) return false;
  switch (report.kind) {
    case ChangeKind::Any:
      // Lost events: the file may have changed, and the hash checks drop it if not.
      if (report.paths.empty()) return true;
      break;
    case ChangeKind::Create:
    case ChangeKind::Modify:
      break;
    default:
      return false;
  }
  for (const auto& path : report.paths) {
    if (path.filename().native() == file_name) return true;
  }
  return false;
}

json::OrderedValue file_changed_payload(std::string_view path, std::string_view bytes) {
  json::OrderedValue payload = json::OrderedValue::object();
  payload["path"] = std::string(path);
  const std::string extension = ascii_lowered(file_extension(path, LeadingDot::StartsExtension).value_or(""));
  if (extension == "pdf") {
    payload["content"] = "";
    payload["format"] = "pdf";
    return payload;
  }
  std::string text = to_utf8_lossy(bytes);
  if (extension == "xmd" || extension == "txmd") {
    if (auto document = parse_xmd(text)) {
      payload["content"] = document->content;
      payload["format"] = "xmd";
      payload["title"] = document->title;
      json::OrderedValue threads = json::OrderedValue::array();
      for (const auto& thread : document->threads) threads.push_back(ordered(thread));
      payload["threads"] = std::move(threads);
      json::OrderedValue highlights = json::OrderedValue::array();
      for (const auto& highlight : document->highlights) highlights.push_back(ordered(highlight));
      payload["highlights"] = std::move(highlights);
      payload["images"] = json::Encoder<std::map<std::string, std::string>>::write(document->images);
      if (document->trust) payload["trust"] = ordered(*document->trust);
      if (document->trust_problem) payload["trust_problem"] = *document->trust_problem;
      return payload;
    }
  }
  payload["content"] = std::move(text);
  payload["format"] = "text";
  return payload;
}

Result<std::string> FileAnnouncer::read() const {
  if (read_bytes) return read_bytes(file);
  // From the checked folder's descriptor with no link followed, so a link swapped in since
  // cannot hand another file's bytes to the page.
  auto opened = TV_TRY(UserFile::open_in(file));
  return opened.read();
}

void FileAnnouncer::announce(const std::string& bytes) {
  const std::uint64_t hash = content_hash(bytes);
  if (last_announced == hash) {
    // Retired or not, these bytes were announced already.
    (void)own_writes->retire_if_matches(key, hash);
    return;
  }
  // Made before the gate is asked, which holds its grants for no longer than the hand-over.
  std::string payload = json::write_compact(file_changed_payload(path, bytes));
  gate->while_read_granted(checked, [&] {
    // An own save is taken as announced and its record retired, so that it cannot hide the
    // same bytes written later by another program.
    if (!own_writes->retire_if_matches(key, hash)) outlet->emit("file-changed", std::move(payload));
    last_announced = hash;
  });
}

fs::path watch_key(std::string_view path) { return path_key(normalize_path(path).text()); }

Result<void> watch_file(WatchState& state, PathGate& gate, OwnWrites& own_writes, Shell& shell, const UserPath& path) {
  // A watch never asks: the read must already be granted or need no grant.
  const auto checked = gate.granted_silently(path);
  if (!checked) return fail("Access to " + echo_text(path) + " was not allowed.");
  // The checked path is the key, and its folder, opened once with no link followed, is the one
  // watched and read from: the text is never resolved again.
  ReadEntry file = TV_TRY(open_checked_entry(*checked));
  const fs::path key = path_key(file.path().native());
  state.outlet->attach(shell);

  std::lock_guard lock(state.mutex);
  if (state.watchers.contains(key)) return {};
  if (!key.has_relative_path()) return fail("path has no parent directory");
  const std::string file_name = key.filename().native();
  if (file_name.empty() || file_name == "." || file_name == "..") return fail("path has no file name");

  // The folder through its descriptor, so the watch is set on the folder that was opened.
  const fs::path folder = path_through_fd(file.parent_fd(), key.parent_path(), "");
  auto reads = std::make_shared<FileReads>(FileAnnouncer{state.outlet, &own_writes, &gate, *checked, std::move(file), key,
                                                         echo_text(path), state.read, std::nullopt});
  auto quiet = std::make_shared<QuietTimer>();
  quiet->timer = TV_TRY(state.io.timer([&readers = state.readers, reads]() -> TimerNext {
    reads->settle(readers, reads);
    return std::nullopt;
  }));
  // Every report that concerns the file restarts the quiet period, so a burst settles first.
  auto watch = TV_TRY(state.notifier.watch(folder, [quiet, file_name](const ChangeReport& report) {
    if (!watch_event_concerns(report, file_name)) return;
    std::lock_guard held(quiet->mutex);
    if (quiet->timer) quiet->timer->arm(kWatchQuietPeriod);
  }));
  state.watchers.emplace(key, std::make_unique<DirectoryFileWatcher>(std::move(watch), std::move(quiet), std::move(reads)));
  return {};
}

bool unwatch_file(WatchState& state, const UserPath& path) {
  // Only a key to look up: nothing is opened.
  const fs::path key = watch_key(echo_text(path));
  std::unique_ptr<FileWatcher> removed;
  {
    std::lock_guard lock(state.mutex);
    auto found = state.watchers.find(key);
    if (found == state.watchers.end()) return false;
    removed = std::move(found->second);
    state.watchers.erase(found);
  }
  // Outside the lock, so that other watches go on meanwhile.
  if (!removed->end(std::chrono::steady_clock::now() + state.read_bound)) {
    std::fprintf(stderr, "torvane: the read of watched file %s did not end within %lld ms; left to finish alone\n",
                 key.c_str(), static_cast<long long>(state.read_bound.count()));
  }
  return true;
}

CommandRows watch_commands_rows(WatchState& watches, PathGate& gate, OwnWrites& own_writes) {
  return {
      // The watch's check is the silent one, so the body asks the gate itself.
      command<UserPathArgs>("watch_file", CommandMode::Task,
                            [&watches, &gate, &own_writes](Core& core, const UserPathArgs& a) {
                              return watch_file(watches, gate, own_writes, core.shell, a.path);
                            }),
      command<UserPathArgs>("unwatch_file", CommandMode::Task,
                            [&watches](Core&, const UserPathArgs& a) { return unwatch_file(watches, a.path); }),
  };
}

}  // namespace torvane
