#include "platform/watch/dir_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>

#include "util/try.h"

namespace torvane {
namespace fs = std::filesystem;
namespace {

// The folder's own fate is reported whatever is watched for: a watch that does not hear of it
// would go on watching a folder no longer at its path.
constexpr std::uint32_t kFolderSelf = IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kNamesMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | kFolderSelf;
constexpr std::uint32_t kContentsMask = kNamesMask | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;

std::uint32_t mask_for(WatchFor what) { return what == WatchFor::Names ? kNamesMask : kContentsMask; }

struct Subscription {
  std::uint64_t id;
  fs::path folder;
  std::uint32_t mask;
  ChangeHandler handler;
  std::shared_ptr<std::atomic<bool>> alive;
};

// The per-user limits are refusals of their own, and the system's words for them ("No space
// left on device") name neither the limit nor the disk that has room.
Error watch_refused(int error) {
  if (error == ENOSPC) return Error{"the system's limit of file watches is reached (fs.inotify.max_user_watches)", error};
  return Error::os(error);
}

Error instance_refused(int error) {
  // EMFILE is also the process's own descriptor limit: only when another descriptor can be
  // had is it the limit of instances.
  if (error == EMFILE) {
    if (UniqueFd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC)); probe) {
      return Error{"the system's limit of file watch instances is reached (fs.inotify.max_user_instances)", error};
    }
  }
  return Error::os(error);
}

}  // namespace

class Inotify : public std::enable_shared_from_this<Inotify> {
 public:
  explicit Inotify(int fd) : fd_(fd) {}
  ~Inotify() { ::close(fd_); }
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;

  Result<std::unique_ptr<DirWatch>> add(const fs::path& folder, WatchFor what, ChangeHandler handler) {
    std::vector<Delivery> earlier;  // delivered after the lock is let go
    Result<std::unique_ptr<DirWatch>> made;
    {
      std::lock_guard lock(mutex_);
      // What is queued now happened before this watch: it goes to the subscriptions there were,
      // so a watch hears only of what happens once it is made.
      while (read_pending(earlier) == WatchNext::More) {
      }
      made = subscribe(folder, what, std::move(handler));
    }
    deliver(earlier);
    return made;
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
    std::vector<Delivery> deliveries;
    WatchNext next;
    {
      std::lock_guard lock(mutex_);
      next = read_pending(deliveries);
    }
    deliver(deliveries);
    return next;
  }

 private:
  // One event's report and the subscriptions it goes to.
  struct Delivery {
    std::vector<std::shared_ptr<Subscription>> targets;
    ChangeReport report;
    std::string name;  // the entry's name, for reports that name one
  };

  // The same folder watched twice yields the same descriptor, whose mask is what all its
  // subscriptions want together: added to, never narrowed, while any of them lives. The lock
  // is held.
  Result<std::unique_ptr<DirWatch>> subscribe(const fs::path& folder, WatchFor what, ChangeHandler handler) {
    const std::uint32_t mask = mask_for(what);
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), mask | IN_MASK_ADD | IN_ONLYDIR);
    if (wd < 0) return std::unexpected(watch_refused(errno));
    const std::uint64_t id = ++next_id_;
    auto alive = std::make_shared<std::atomic<bool>>(true);
    watches_[wd].push_back(std::make_shared<Subscription>(Subscription{id, folder, mask, std::move(handler), alive}));
    return std::make_unique<DirWatch>(shared_from_this(), wd, id, std::move(alive));
  }

  // One read, its events worked out into `out`. The lock is held: what is read and who it goes
  // to are one step, so no watch made meanwhile hears of events from before it.
  WatchNext read_pending(std::vector<Delivery>& out) {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer;
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EAGAIN) return WatchNext::Again;
      return errno == EINTR ? WatchNext::More : WatchNext::End;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      Delivery delivery = route(*event);
      if (!delivery.targets.empty()) out.push_back(std::move(delivery));
    }
    return WatchNext::More;
  }

  // The lock is held.
  Delivery route(const inotify_event& event) {
    Delivery delivery;
    ChangeReport& report = delivery.report;
    if (event.mask & IN_Q_OVERFLOW) {
      // Events were lost: wake everyone; their own checks drop what did not change.
      for (auto& [wd, subs] : watches_) delivery.targets.insert(delivery.targets.end(), subs.begin(), subs.end());
      report.kind = ChangeKind::Any;
      return delivery;
    }
    auto found = watches_.find(event.wd);
    if (found == watches_.end()) return delivery;
    if (event.mask & IN_IGNORED) {
      // The folder is gone (or the watch was removed): its subscriptions end here.
      delivery.targets = std::move(found->second);
      watches_.erase(found);
      for (const auto& sub : delivery.targets) sub->alive->store(false);
      report.kind = ChangeKind::Folder;
    } else if (event.mask & (kFolderSelf | IN_UNMOUNT)) {
      delivery.targets = found->second;
      report.kind = ChangeKind::Folder;
    } else if (event.len > 0) {  // other events on the folder itself are not reported
      for (const auto& sub : found->second) {
        if (event.mask & sub->mask) delivery.targets.push_back(sub);
      }
      if (event.mask & IN_CREATE) report.kind = ChangeKind::Create;
      else if (event.mask & (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO)) report.kind = ChangeKind::Modify;
      else if (event.mask & IN_CLOSE_WRITE) report.kind = ChangeKind::Access;
      else if (event.mask & IN_DELETE) report.kind = ChangeKind::Remove;
      delivery.name = event.name;
    }
    return delivery;
  }

  // Without the lock.
  static void deliver(std::vector<Delivery>& deliveries) {
    for (auto& delivery : deliveries) {
      const bool named = delivery.report.kind != ChangeKind::Any && delivery.report.kind != ChangeKind::Folder;
      for (const auto& sub : delivery.targets) {
        ChangeReport mine = delivery.report;
        if (named) mine.paths.push_back(sub->folder / delivery.name);
        sub->handler(mine);
      }
    }
    // The targets go here: a handler whose watch was dropped meanwhile is released now.
  }

  const int fd_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<int, std::vector<std::shared_ptr<Subscription>>> watches_;
};

DirWatch::~DirWatch() { inotify_->remove(wd_, id_); }

Result<std::unique_ptr<DirWatch>> WatchSource::watch(const fs::path& folder, WatchFor what, ChangeHandler handler) const {
  return inotify_->add(folder, what, std::move(handler));
}

Result<WatchSource> FolderNotifier::source() {
  std::lock_guard lock(start_mutex_);
  if (!inotify_) {
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return std::unexpected(instance_refused(errno));
    auto made = std::make_shared<Inotify>(fd);
    UniqueFd watched(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!watched) return fail_os(errno);
    reader_ = TV_TRY(io_.watch_readable(std::move(watched), [made] { return made->read_events(); }));
    inotify_ = std::move(made);
  }
  return WatchSource(inotify_);
}

Result<std::unique_ptr<DirWatch>> FolderNotifier::watch(const fs::path& folder, WatchFor what, ChangeHandler handler) {
  return TV_TRY(source()).watch(folder, what, std::move(handler));
}

}  // namespace torvane
