#include "platform/instance/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "util/entry_at.h"
#include "util/hash.h"

namespace torvane {
namespace {

constexpr int kTakeAttempts = 20;
constexpr int kRetryMicroseconds = 50'000;
constexpr int kAnswerMilliseconds = 2000;

struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

SocketAddress abstract_address(const std::string& name) {
  SocketAddress out;
  out.address.sun_family = AF_UNIX;
  // An abstract name starts with NUL: no file to go stale after a crash.
  std::memcpy(out.address.sun_path + 1, name.data(), name.size());
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return out;
}

std::string name_for(const struct stat& folder, int fallback) {
  // The folder's identity, not its path's text: every spelling of one folder gives one name.
  std::string identity;
  append_u64_be(identity, folder.st_dev);
  append_u64_be(identity, folder.st_ino);
  std::string name = fmt::format("torvane-single-{}-{:016x}", ::geteuid(), fnv1a_64(identity));
  if (fallback > 0) name += fmt::format("-{}", fallback);
  return name;
}

// The guard's file, opened (made first, durably, when missing) with its lock tried: none when
// another program holds it. The file is never replaced: the lock is on the file, not its name.
Result<std::optional<UniqueFd>> try_lock(int folder) {
  if (auto made = create_file_at(folder, SingleInstance::kLockFileName, "", 0600);
      !made && made.error().os_code != EEXIST) {
    return std::unexpected(made.error());
  }
  UniqueFd file(::openat(folder, SingleInstance::kLockFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return fail_os(errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail_os(errno);
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
    return fail(fmt::format("{} in the data folder is not a file of this user", SingleInstance::kLockFileName));
  }
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<UniqueFd>{};
    return fail_os(errno);
  }
  return std::optional<UniqueFd>(std::move(file));
}

struct OpenedFolder {
  UniqueFd fd;
  struct stat status {};
};

// The data folder as it was opened (any descriptor of it), whatever its path names by now.
Result<OpenedFolder> open_folder(int dir) {
  OpenedFolder folder{UniqueFd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), {}};
  if (!folder.fd || ::fstat(folder.fd.get(), &folder.status) != 0) return fail_os(errno);
  return folder;
}

// The first of the folder's names that is free, listening; none when every one is taken.
UniqueFd listen_on_free_name(const struct stat& folder) {
  for (int fallback = 0; fallback < SingleInstance::kSocketNames; ++fallback) {
    const SocketAddress to = abstract_address(name_for(folder, fallback));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    // A name in use is another user's (ours holds the lock and would be us): the next one.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&to.address), to.length) == 0) {
      if (::listen(fd.get(), 8) == 0) return fd;
      return {};
    }
    if (errno != EADDRINUSE) return {};
  }
  return {};
}

// Asks the program listening on `name` to show its window, once the socket's holder shows it is
// this user; another user's socket is never told anything.
bool hand_over_to(const std::string& name) {
  const SocketAddress to = abstract_address(name);
  // Non-blocking: a socket whose queue another user keeps full costs no wait.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.address), to.length) != 0) return false;
  ucred holder{};
  socklen_t size = sizeof holder;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &holder, &size) != 0 || holder.uid != ::geteuid()) return false;
  (void)!::send(fd.get(), "show\n", 5, MSG_NOSIGNAL);  // a holder that hangs up must not kill us
  pollfd answer{fd.get(), POLLIN, 0};
  (void)::poll(&answer, 1, kAnswerMilliseconds);
  return true;
}

bool hand_over(const struct stat& folder) {
  for (int fallback = 0; fallback < SingleInstance::kSocketNames; ++fallback) {
    if (hand_over_to(name_for(folder, fallback))) return true;
  }
  return false;
}

}  // namespace

Result<std::string> SingleInstance::socket_name(const std::filesystem::path& data_dir, int fallback) {
  struct stat folder {};
  if (::stat(data_dir.c_str(), &folder) != 0) return fail_os(errno);
  return name_for(folder, fallback);
}

Result<bool> SingleInstance::take_quietly(int data_folder) {
  OpenedFolder folder = TV_TRY(open_folder(data_folder));
  std::optional<UniqueFd> lock = TV_TRY(try_lock(folder.fd.get()));
  if (!lock) return false;
  lock_ = std::move(*lock);
  return true;
}

Result<SingleInstance::Role> SingleInstance::take(int data_folder) {
  OpenedFolder folder = TV_TRY(open_folder(data_folder));
  // The holder may be between its lock and its socket, or just ending: try again a little.
  for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
    std::optional<UniqueFd> lock = TV_TRY(try_lock(folder.fd.get()));
    if (lock) {
      lock_ = std::move(*lock);
      listener_ = listen_on_free_name(folder.status);
      return Role::Primary;
    }
    if (hand_over(folder.status)) return Role::HandedOver;
    ::usleep(kRetryMicroseconds);
  }
  return Role::Held;
}

bool SingleInstance::accept_one() {
  if (!listener_) return false;
  const UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!client) return false;
  ucred peer{};
  socklen_t size = sizeof peer;
  const bool same_user = ::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
                         peer.uid == ::geteuid();
  if (same_user) (void)!::send(client.get(), "ok\n", 3, MSG_NOSIGNAL);
  return same_user;
}

}  // namespace torvane
