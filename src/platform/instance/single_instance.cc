#include "platform/instance/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
// How long the holder waits for a launch's line once it has connected.
constexpr int kLineMilliseconds = 500;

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

constexpr char kShow[] = "show";

bool is_token(std::string_view text) {
  if (text.size() > SingleInstance::kTokenLimit) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// Asks the program listening on `name` to show its window, once the socket's holder shows it is
// this user; another user's socket is never told anything.
bool hand_over_to(const std::string& name, std::string_view token) {
  const SocketAddress to = abstract_address(name);
  // Non-blocking: a socket whose queue another user keeps full costs no wait.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.address), to.length) != 0) return false;
  ucred holder{};
  socklen_t size = sizeof holder;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &holder, &size) != 0 || holder.uid != ::geteuid()) return false;
  // "show" alone, or with the launcher's token after a space.
  std::string message = kShow;
  if (!token.empty()) message.append(" ").append(token);
  message += '\n';
  (void)!::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL);  // a holder that hangs up must not kill us
  pollfd answer{fd.get(), POLLIN, 0};
  (void)::poll(&answer, 1, kAnswerMilliseconds);
  return true;
}

bool hand_over(const struct stat& folder, std::string_view token) {
  for (int fallback = 0; fallback < SingleInstance::kSocketNames; ++fallback) {
    if (hand_over_to(name_for(folder, fallback), token)) return true;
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

std::string SingleInstance::activation_token_from(const char* wayland_token, const char* startup_id) {
  for (const char* given : {wayland_token, startup_id}) {
    if (given != nullptr && *given != '\0') return is_token(given) ? std::string(given) : std::string();
  }
  return {};
}

Result<SingleInstance::Role> SingleInstance::take(int data_folder, std::string_view activation_token) {
  OpenedFolder folder = TV_TRY(open_folder(data_folder));
  // The holder may be between its lock and its socket, or just ending: try again a little.
  for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
    std::optional<UniqueFd> lock = TV_TRY(try_lock(folder.fd.get()));
    if (lock) {
      lock_ = std::move(*lock);
      listener_ = listen_on_free_name(folder.status);
      return Role::Primary;
    }
    if (hand_over(folder.status, is_token(activation_token) ? activation_token : std::string_view())) {
      return Role::HandedOver;
    }
    ::usleep(kRetryMicroseconds);
  }
  return Role::Held;
}

std::optional<SingleInstance::Launch> SingleInstance::accept_one() {
  if (!listener_) return std::nullopt;
  const UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!client) return std::nullopt;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
    return std::nullopt;
  }
  // The launch writes its one line as it connects; a line that does not come soon, or is not
  // "show" with a token, still shows the window, without one.
  std::string line;
  char buffer[kTokenLimit + 16];
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLineMilliseconds);
       line.find('\n') == std::string::npos && line.size() < sizeof buffer;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd ready{client.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t got = ::recv(client.get(), buffer, sizeof buffer - line.size(), 0);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  (void)!::send(client.get(), "ok\n", 3, MSG_NOSIGNAL);
  Launch launch;
  const std::string_view said = std::string_view(line).substr(0, line.find('\n'));
  const std::string_view prefix = "show ";
  if (said.starts_with(prefix) && is_token(said.substr(prefix.size()))) {
    launch.activation_token = said.substr(prefix.size());
  }
  return launch;
}

}  // namespace torvane
