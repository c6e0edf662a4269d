#include "platform/watch/dir_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>

namespace torvane {
namespace fs = std::filesystem;
namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CLOSE_WRITE | IN_DELETE | IN_ONLYDIR;

struct Subscription {
  std::uint64_t id;
  fs::path folder;
  ChangeHandler handler;
};

}  // namespace

class Inotify : public std::enable_shared_from_this<Inotify> {
 public:
  explicit Inotify(int fd) : fd_(fd) {}
  ~Inotify() { ::close(fd_); }
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;

  Result<std::unique_ptr<DirWatch>> add(const fs::path& folder, ChangeHandler handler) {
    std::lock_guard lock(mutex_);
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kWatchMask);
    if (wd < 0) return fail_os(errno);
    const std::uint64_t id = ++next_id_;
    // The same folder watched twice yields the same descriptor: the subscriptions share it.
    watches_[wd].push_back(std::make_shared<Subscription>(Subscription{id, folder, std::move(handler)}));
    return std::make_unique<DirWatch>(shared_from_this(), wd, id);
  }

  void remove(int wd, std::uint64_t id) {
    std::shared_ptr<Subscription> released;  // destroyed after the lock is let go
    {
      std::lock_guard lock(mutex_);
      auto found = watches_.find(wd);
      if (found == watches_.end()) return;
      auto& subs = found->second;
      for (auto it = subs.begin(); it != subs.end(); ++it) {
        if ((*it)->id == id) {
          released = std::move(*it);
          subs.erase(it);
          break;
        }
      }
      if (subs.empty()) {
        ::inotify_rm_watch(fd_, wd);
        watches_.erase(found);
      }
    }
  }

  // One read of the events there are, delivered on the loop's thread.
  WatchNext read_events() {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer;
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EAGAIN) return WatchNext::Again;
      return errno == EINTR ? WatchNext::More : WatchNext::End;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      deliver(*event);
    }
    return WatchNext::More;
  }

 private:
  void deliver(const inotify_event& event) {
    std::vector<std::shared_ptr<Subscription>> targets;
    ChangeReport report;
    {
      std::lock_guard lock(mutex_);
      if (event.mask & IN_Q_OVERFLOW) {
        // Events were lost: wake everyone; their own checks drop what did not change.
        for (auto& [wd, subs] : watches_) targets.insert(targets.end(), subs.begin(), subs.end());
        report.kind = ChangeKind::Any;
      } else if (event.mask & IN_IGNORED) {
        // The folder is gone (or the watch was removed): its subscriptions end here.
        auto found = watches_.find(event.wd);
        if (found == watches_.end()) return;
        targets = std::move(found->second);
        watches_.erase(found);
        report.error = true;
      } else {
        if (event.len == 0) return;  // events on the folder itself
        auto found = watches_.find(event.wd);
        if (found == watches_.end()) return;
        targets = found->second;
        if (event.mask & IN_CREATE) report.kind = ChangeKind::Create;
        else if (event.mask & (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO)) report.kind = ChangeKind::Modify;
        else if (event.mask & IN_CLOSE_WRITE) report.kind = ChangeKind::Access;
        else if (event.mask & IN_DELETE) report.kind = ChangeKind::Remove;
      }
    }
    for (const auto& sub : targets) {
      ChangeReport mine = report;
      if (!report.error && report.kind != ChangeKind::Any) mine.paths.push_back(sub->folder / event.name);
      sub->handler(mine);
    }
    // `targets` goes here: a handler whose watch was dropped meanwhile is released now.
  }

  const int fd_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<int, std::vector<std::shared_ptr<Subscription>>> watches_;
};

DirWatch::~DirWatch() { inotify_->remove(wd_, id_); }

Result<std::unique_ptr<DirWatch>> FolderNotifier::watch(const fs::path& folder, ChangeHandler handler) {
  std::shared_ptr<Inotify> inotify;
  {
    std::lock_guard lock(start_mutex_);
    if (!inotify_) {
      const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      if (fd < 0) return fail_os(errno);
      auto made = std::make_shared<Inotify>(fd);
      UniqueFd watched(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      if (!watched) return fail_os(errno);
      reader_ = TV_TRY(io_.watch_readable(std::move(watched), [made] { return made->read_events(); }));
      inotify_ = std::move(made);
    }
    inotify = inotify_;
  }
  return inotify->add(folder, std::move(handler));
}

}  // namespace torvane
