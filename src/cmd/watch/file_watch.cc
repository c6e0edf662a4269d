#include "cmd/watch/file_watch.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>

#include "cmd/files/file_extension.h"
#include "cmd/files/text_files.h"
#include "cmd/files/xmd.h"
#include "cmd/watch/path_chain.h"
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

// The watched file's timer, shared by the folder watches' handlers, which arm it, and the
// watcher, which takes it away so that no handler can arm it once the watcher has gone.
struct QuietTimer {
  std::mutex mutex;
  std::unique_ptr<LoopTimer> timer;  // under `mutex`

  // Restarts the quiet period, unless the watcher has gone.
  void arm() {
    std::lock_guard held(mutex);
    if (timer) timer->arm(kWatchQuietPeriod);
  }
};

// The watched file's reads: off the loop, since a read can block on a slow disk, and one at a
// time; a burst that settles during a read gets one more read after it. Each read follows the
// path first, so the file is read only once the folders on its way are watched as they stand.
// Shared by the watcher and the read's thread, so that a read left running past the watcher's
// end touches only this.
struct FileReads {
  FileReads(FileAnnouncer announcer, PathChain chain, WatchSource source)
      : chain(std::move(chain)), source(std::move(source)), announcer(std::move(announcer)) {}

  std::mutex mutex;
  std::condition_variable idle;
  bool running = false;  // under `mutex`
  bool again = false;    // under `mutex`
  // Held while announcing, so that ending waits for an announcement, never for a read.
  std::mutex announcing;
  // Set under both locks: the watcher has gone.
  std::atomic<bool> ended = false;
  // Set under `announcing`: the path could not be followed, and that was said (by the event,
  // or by the reply of the watch_file that found it).
  std::atomic<bool> failed = false;
  // Held while the path is followed, which walks the disk: ending never waits for it, and a
  // walk that outlasts the end drops the chain itself.
  std::mutex arming;
  PathChain chain;  // under `arming`
  // Kept by the reads, so a walk that outlasts the state's notifier still has its instance.
  WatchSource source;
  FileAnnouncer announcer;  // the running read's only

  enum class Told { ByEvent, ByReply };
  // Follows the path. Answers whether the watch goes on, and with it whether any folder's watch
  // changed; a failure is said once (by the event, or by the caller's reply) and the watch
  // drops everything.
  Result<bool> follow(Told told) {
    std::lock_guard arm(arming);
    if (ended || failed) {
      chain.clear();
      return fail("the watch has ended");
    }
    auto followed = chain.follow(source);
    if (followed && !ended) return followed;
    chain.clear();
    if (!followed) {
      std::lock_guard use(announcing);
      if (!ended && !failed) {
        failed = true;
        if (told == Told::ByEvent) announcer.say_failed(followed.error());
      }
    }
    return followed;
  }

  // From the timer: starts the read, or asks the running one for another.
  void settle(ThreadOwner& readers, const std::shared_ptr<FileReads>& self) {
    {
      std::lock_guard lock(mutex);
      if (ended || failed) return;
      if (running) {
        again = true;
        return;
      }
      running = true;
    }
    auto started = readers.start([self](std::stop_token stop) {
      for (;;) {
        if (self->follow(Told::ByEvent)) {
          const auto read_started = std::chrono::steady_clock::now();
          auto bytes = self->announcer.read();
          std::lock_guard use(self->announcing);
          if (!self->ended && bytes) self->announcer.announce(*bytes, read_started);
        }
        std::lock_guard lock(self->mutex);
        if (!self->again || self->ended || self->failed || stop.stop_requested()) {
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
    // The folders' watches go now, unless a walk holds them: it drops them as it ends.
    if (std::unique_lock arm(arming, std::try_to_lock); arm) chain.clear();
    std::unique_lock lock(mutex);
    return idle.wait_until(lock, deadline, [&] { return !running; });
  }
};

// Owns its timer and its reads, and through them the path's folder watches. Ending it ends the
// timer, then the reads: nothing is announced after, and a read in progress gets until the
// deadline.
class DirectoryFileWatcher final : public FileWatcher {
 public:
  DirectoryFileWatcher(std::shared_ptr<QuietTimer> quiet, std::shared_ptr<FileReads> reads)
      : reads_(std::move(reads)), quiet_(std::move(quiet)) {}
  // Without waiting: the state's readers give a read left running its bound.
  ~DirectoryFileWatcher() override { end(std::chrono::steady_clock::time_point::min()); }

  bool end(std::chrono::steady_clock::time_point deadline) override {
    if (ended_) return true;
    ended_ = true;
    std::unique_ptr<LoopTimer> timer;
    {
      std::lock_guard lock(quiet_->mutex);
      timer = std::move(quiet_->timer);
    }
    timer.reset();
    return reads_->end(deadline);
  }

  Result<void> follow() override {
    const bool changed = TV_TRY(reads_->follow(FileReads::Told::ByReply));
    // A folder on the way changed unheard: what the path holds now is read as a change.
    if (changed) quiet_->arm();
    return {};
  }

  bool failed() const override { return reads_->failed; }

 private:
  std::shared_ptr<FileReads> reads_;
  std::shared_ptr<QuietTimer> quiet_;
  bool ended_ = false;
};

json::OrderedValue ordered(const json::Value& value) { return json::OrderedValue(value); }

}  // namespace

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
  // The checked path opened now with no link followed: a folder moved away is no longer on
  // it, and a link swapped in cannot hand another file's bytes to the page.
  const ReadEntry file = TV_TRY(open_checked_entry(checked));
  if (read_bytes) return read_bytes(file);
  auto opened = TV_TRY(UserFile::open_in(file));
  return opened.read();
}

void FileAnnouncer::announce(const std::string& bytes, std::chrono::steady_clock::time_point read_started) {
  const std::uint64_t hash = content_hash(bytes);
  // Nothing to tell and no save to weigh them against: these bytes were announced already.
  if (last_announced == hash && !own_writes->find(key)) return;
  // Made before the gate is asked, which holds its grants for no longer than the hand-over.
  std::string payload = json::write_compact(file_changed_payload(path, bytes));
  gate->while_read_granted(checked, [&] {
    using SavedRead = OwnWrites::SavedRead;
    switch (own_writes->spend(key, hash, read_started, OwnWrites::Clock::now())) {
      case SavedRead::OwnSave:
        // Taken as announced: the page holds these bytes.
        last_announced = hash;
        return;
      case SavedRead::SaveOverwritten:
        // The page holds its save, whatever was announced before: these bytes are news to it.
        break;
      case SavedRead::NoSave:
      case SavedRead::SaveUnderWay:
        if (last_announced == hash) return;
        break;
    }
    outlet->emit("file-changed", std::move(payload));
    last_announced = hash;
  });
}

void FileAnnouncer::say_failed(const Error& error) {
  json::OrderedValue payload = json::OrderedValue::object();
  payload["path"] = path;
  payload["error"] = error.message;
  outlet->emit(kWatchFailedEvent, json::write_compact(payload));
}

fs::path watch_key(std::string_view path) { return path_key(normalize_path(path).text()); }

namespace {

// Takes out the watchers that failed: they watch nothing and have said so.
void drop_failed(WatchState& state) {
  std::erase_if(state.watchers, [](const auto& item) { return item.second->failed(); });
}

}  // namespace

Result<void> watch_file(WatchState& state, PathGate& gate, OwnWrites& own_writes, Shell& shell, const UserPath& path) {
  // A watch never asks: the read must already be granted or need no grant.
  const auto checked = gate.granted_silently(path);
  if (!checked) return fail("Access to " + echo_text(path) + " was not allowed.");
  // A new watch needs the file's folder to stand; a watch there is already follows the path
  // wherever its folders go, and a folder missing now is one it waits for.
  auto file = open_checked_entry(*checked);
  const fs::path key = file ? path_key(file->path().native()) : watch_key(echo_text(path));
  state.outlet->attach(shell);

  std::lock_guard lock(state.mutex);
  drop_failed(state);
  if (auto found = state.watchers.find(key); found != state.watchers.end()) {
    // Ok only while the path is watched as it stands. One that cannot follow it leaves the
    // table, and a new watch is tried: it answers why it cannot be made.
    if (found->second->follow()) return {};
    state.watchers.erase(found);
  }
  if (!file) return std::unexpected(std::move(file.error()));
  if (!key.has_relative_path()) return fail("path has no parent directory");
  const std::string file_name = key.filename().native();
  if (file_name.empty() || file_name == "." || file_name == "..") return fail("path has no file name");

  auto quiet = std::make_shared<QuietTimer>();
  // Every report that concerns the path restarts the quiet period, so a burst settles first.
  PathChain chain(key, [quiet] { quiet->arm(); });
  auto reads = std::make_shared<FileReads>(
      FileAnnouncer{state.outlet, &own_writes, &gate, *checked, key, echo_text(path), state.read, std::nullopt},
      std::move(chain), TV_TRY(state.notifier.source()));
  quiet->timer = TV_TRY(state.io.timer([&readers = state.readers, reads]() -> TimerNext {
    reads->settle(readers, reads);
    return std::nullopt;
  }));
  auto watcher = std::make_unique<DirectoryFileWatcher>(quiet, reads);
  // Not read now: only what changes from here on is announced.
  TV_TRY(reads->follow(FileReads::Told::ByReply));
  state.watchers.emplace(key, std::move(watcher));
  return {};
}

bool unwatch_file(WatchState& state, const UserPath& path) {
  // Only a key to look up: nothing is opened.
  const fs::path key = watch_key(echo_text(path));
  std::unique_ptr<FileWatcher> removed;
  {
    std::lock_guard lock(state.mutex);
    drop_failed(state);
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
