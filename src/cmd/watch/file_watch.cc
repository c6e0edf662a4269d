#include "cmd/watch/file_watch.h"

#include <system_error>
#include <thread>

#include "cmd/files/text_files.h"
#include "cmd/files/xmd.h"
#include "cmd/access/path_grants.h"
#include "util/json_write.h"
#include "util/unicode.h"
#include "util/real_path.h"

namespace torvane {
namespace fs = std::filesystem;
namespace {

// Closes the channel when the folder watch lets go of its handler, which ends the thread.
struct WakeSender {
  explicit WakeSender(std::shared_ptr<WakeChannel> c) : channel(std::move(c)) {}
  WakeSender(const WakeSender&) = delete;
  WakeSender& operator=(const WakeSender&) = delete;
  ~WakeSender() { channel->close(); }
  std::shared_ptr<WakeChannel> channel;
};

// Owns its folder watch and the thread that turns its wake-ups into events. Dropping it ends
// the watch, closes the channel (the notifier may still hold the handler a moment) and joins.
class DirectoryFileWatcher final : public FileWatcher {
 public:
  DirectoryFileWatcher(std::unique_ptr<DirWatch> watch, std::shared_ptr<WakeChannel> channel, std::jthread thread)
      : thread_(std::move(thread)), channel_(std::move(channel)), watch_(std::move(watch)) {}
  ~DirectoryFileWatcher() override {
    watch_.reset();
    channel_->close();
  }

 private:
  std::jthread thread_;  // declared first: joined last, after the channel is closed
  std::shared_ptr<WakeChannel> channel_;
  std::unique_ptr<DirWatch> watch_;
};

// The text after the last dot of the final component ("" when there is no dot).
std::string extension_after_last_dot(std::string_view path) {
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

json::OrderedValue ordered(const json::Value& value) { return json::OrderedValue(value); }

}  // namespace

void WakeChannel::send() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    ++sent_;
  }
  changed_.notify_all();
}

void WakeChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

WakeChannel::Wait WakeChannel::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || sent_ > taken_; });
  if (closed_) return Wait::Closed;
  taken_ = sent_;
  return Wait::Message;
}

WakeChannel::Wait WakeChannel::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_until(lock, deadline, [&] { return closed_ || sent_ > taken_; })) return Wait::Timeout;
  if (closed_) return Wait::Closed;
  taken_ = sent_;
  return Wait::Message;
}

void forward_watch_event(const ChangeReport& report, std::string_view file_name, WakeChannel& channel) {
  if (report.error) return;
  switch (report.kind) {
    case ChangeKind::Any:
      // Lost events: the file may have changed, and the hash checks drop it if not.
      if (report.paths.empty()) {
        channel.send();
        return;
      }
      break;
    case ChangeKind::Create:
    case ChangeKind::Modify:
      break;
    default:
      return;
  }
  for (const auto& path : report.paths) {
    if (path.filename().native() == file_name) {
      channel.send();
      return;
    }
  }
}

json::OrderedValue file_changed_payload(std::string_view path, std::string_view bytes) {
  json::OrderedValue payload = json::OrderedValue::object();
  payload["path"] = std::string(path);
  const std::string extension = extension_after_last_dot(path);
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
      json::OrderedValue images = json::OrderedValue::object();
      for (const auto& [name, url] : document->images) images[name] = url;
      payload["images"] = std::move(images);
      if (document->trust) payload["trust"] = ordered(*document->trust);
      if (document->trust_problem) payload["trust_problem"] = *document->trust_problem;
      return payload;
    }
  }
  payload["content"] = std::move(text);
  payload["format"] = "text";
  return payload;
}

void file_watch_loop(std::shared_ptr<WakeChannel> channel, std::shared_ptr<WatchOutlet> outlet, OwnWrites& own_writes, fs::path key,
                     std::string path) {
  std::optional<std::uint64_t> last_announced;
  for (;;) {
    if (channel->wait() == WakeChannel::Wait::Closed) return;
    // Quiet period: every further wake-up restarts it.
    for (;;) {
      const auto got = channel->wait_until(std::chrono::steady_clock::now() + kWatchQuietPeriod);
      if (got == WakeChannel::Wait::Closed) return;
      if (got == WakeChannel::Wait::Timeout) break;
    }
    // The key is the checked path with its links resolved: it is opened with none followed, so a
    // link swapped in since cannot hand another file's bytes to the page.
    auto bytes = key.is_absolute() ? read_checked_file(key) : read_whole_file(key);
    if (!bytes) continue;
    const std::uint64_t hash = content_hash(*bytes);
    // An own save is taken as announced and its record retired, so that it cannot hide the
    // same bytes written later by another program.
    if (own_writes.retire_if_matches(key, hash)) {
      last_announced = hash;
      continue;
    }
    if (last_announced == hash) continue;
    outlet->emit("file-changed", json::write_compact(file_changed_payload(path, *bytes)));
    last_announced = hash;
  }
}

fs::path watch_key(std::string_view path) {
  if (auto resolved = real_path(std::string(path))) return path_key(*resolved);
  return path_key(path);
}

Result<void> watch_file(WatchState& state, PathGate& gate, OwnWrites& own_writes, Shell& shell, std::string_view path) {
  if (!gate.granted_silently(path)) return fail("Access to " + std::string(path) + " was not allowed.");
  const fs::path key = watch_key(path);
  state.outlet->attach(shell);

  std::lock_guard lock(state.mutex);
  if (state.watchers.contains(key)) return {};
  if (!key.has_relative_path()) return fail("path has no parent directory");
  const std::string file_name = key.filename().native();
  if (file_name.empty() || file_name == "." || file_name == "..") return fail("path has no file name");

  auto channel = std::make_shared<WakeChannel>();
  auto sender = std::make_shared<WakeSender>(channel);
  auto watch = TV_TRY(state.notifier.watch(key.parent_path(), [sender, file_name](const ChangeReport& report) {
    forward_watch_event(report, file_name, *sender->channel);
  }));
  sender.reset();  // the handler holds the only sending end now
  std::jthread thread;
  try {
    thread = std::jthread(file_watch_loop, channel, state.outlet, std::ref(own_writes), key, std::string(path));
  } catch (const std::system_error& error) {
    // The watch goes with `watch`; no entry is kept for a watch without its thread.
    return fail_os(error.code().value());
  }
  state.watchers.emplace(key, std::make_unique<DirectoryFileWatcher>(std::move(watch), std::move(channel), std::move(thread)));
  return {};
}

bool unwatch_file(WatchState& state, std::string_view path) {
  const fs::path key = watch_key(path);
  std::unique_ptr<FileWatcher> removed;
  {
    std::lock_guard lock(state.mutex);
    auto found = state.watchers.find(key);
    if (found == state.watchers.end()) return false;
    removed = std::move(found->second);
    state.watchers.erase(found);
  }
  return true;  // `removed` stops its watch here, outside the lock
}

CommandRows watch_commands_rows(WatchState& watches, PathGate& gate, OwnWrites& own_writes) {
  return {
      command<PathArgs>("watch_file", CommandMode::Task,
                        [&watches, &gate, &own_writes](Core& core, const PathArgs& a) {
                          return watch_file(watches, gate, own_writes, core.shell, a.path);
                        }),
      command<PathArgs>("unwatch_file", CommandMode::Task,
                        [&watches](Core&, const PathArgs& a) { return unwatch_file(watches, a.path); }),
  };
}

}  // namespace torvane
