#include "platform/instance/single_instance.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace torvane {
namespace {

sockaddr_un abstract_address(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name starts with NUL: no file to go stale after a crash.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

// Asks the running instance to show its window; waits a short while for its answer.
bool hand_over(const sockaddr_un& address, socklen_t length) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  if (connected) {
    (void)!::send(fd, "show\n", 5, MSG_NOSIGNAL);  // a first instance that hangs up must not kill us
    char answer[8];
    (void)!::read(fd, answer, sizeof answer);
  }
  ::close(fd);
  return connected;
}

}  // namespace

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SingleInstance::socket_name(const std::filesystem::path& data_dir) {
  // FNV-1a: a stable short name for the folder; the user id keeps users apart.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : data_dir.string()) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return fmt::format("torvane-single-{}-{:016x}", ::geteuid(), hash);
}

Result<bool> SingleInstance::take_quietly(const std::filesystem::path& data_dir) {
  socklen_t length = 0;
  const sockaddr_un address = abstract_address(socket_name(data_dir), length);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail_os(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0) {
    int error = errno;
    ::close(fd);
    if (error == EADDRINUSE) return false;
    return fail_os(error);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return true;
}

Result<SingleInstance::Role> SingleInstance::take(const std::filesystem::path& data_dir) {
  socklen_t length = 0;
  const sockaddr_un address = abstract_address(socket_name(data_dir), length);
  // A holder that is just ending frees the name between our bind and our connect: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail_os(errno);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      if (::listen(fd, 8) != 0) {
        int error = errno;
        ::close(fd);
        return fail_os(error);
      }
      if (fd_ >= 0) ::close(fd_);
      fd_ = fd;
      return Role::Primary;
    }
    int error = errno;
    ::close(fd);
    if (error != EADDRINUSE) return fail_os(error);
    if (hand_over(address, length)) return Role::HandedOver;
    ::usleep(50'000);
  }
  return fail("the running instance neither answers nor lets go of its guard");
}

bool SingleInstance::accept_one() {
  if (fd_ < 0) return false;
  int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return false;
  ucred peer{};
  socklen_t size = sizeof peer;
  bool same_user = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
                   peer.uid == ::geteuid();
  if (same_user) (void)!::send(client, "ok\n", 3, MSG_NOSIGNAL);
  ::close(client);
  return same_user;
}

}  // namespace torvane
