/*
 * Races non-blocking connects from a single thread. Each pass of the loop either starts one
 * attempt or sleeps in poll until a socket settles, the next start falls due, the deadline passes
 * or the abort descriptor stirs. Each socket is held by a UniqueFd, so returning drops the
 * attempts that lost.
 */
#include "cmd/ssh/address_race.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "util/error.h"

namespace torvane {
namespace {

// RFC 8305's interleaving: one address of the first family, then one of the other, and so on.
std::vector<const addrinfo*> interleaved(const addrinfo* addresses) {
  std::vector<const addrinfo*> first, other, out;
  for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    (a->ai_family == addresses->ai_family ? first : other).push_back(a);
  }
  // Three addresses A1 A2 A3 of the first family and one B1 of another give A1 B1 A2 A3.
  for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

}  // namespace

RaceResult connect_first(const addrinfo* addresses, std::chrono::steady_clock::time_point deadline, int abort_fd,
                         std::chrono::milliseconds delay) {
  using Clock = std::chrono::steady_clock;
  const std::vector<const addrinfo*> order = interleaved(addresses);
  std::vector<UniqueFd> pending;  // attempts still in progress, oldest first
  std::string last_error = "no address for the host";
  std::size_t next = 0;
  Clock::time_point next_start = Clock::now();
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return {RaceEnd::TimedOut, {}, {}};
    if (next < order.size() && now >= next_start) {
      const addrinfo* a = order[next++];
      UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
      if (!fd) {
        last_error = os_error_text(errno);
        // next_start is left as it was, already due, so no delay is added.
        continue;  // the next one starts at once
      }
      if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return {RaceEnd::Connected, std::move(fd), {}};
      if (errno != EINPROGRESS) {
        last_error = os_error_text(errno);
        continue;
      }
      pending.push_back(std::move(fd));
      next_start = now + delay;
      continue;
    }
    if (pending.empty() && next >= order.size()) return {RaceEnd::Failed, {}, last_error};

    std::vector<pollfd> waits{{abort_fd, POLLIN, 0}};
    for (const UniqueFd& fd : pending) waits.push_back({fd.get(), POLLOUT, 0});
    const Clock::time_point wake = next < order.size() ? std::min(deadline, next_start) : deadline;
    // Rounded up: 0.4 ms cut to 0 would have the loop spin until the time came. A time already
    // past gives 0, as poll takes a negative wait for an endless one.
    const auto wait_ms = std::max<long long>(
        0, std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count());
    if (::poll(waits.data(), waits.size(), static_cast<int>(wait_ms)) < 0) {
      if (errno == EINTR) continue;
      return {RaceEnd::Failed, {}, os_error_text(errno)};
    }
    if (waits[0].revents != 0) return {RaceEnd::Aborted, {}, {}};
    // Backwards, so an erase shifts only entries already looked at and waits[i + 1] still belongs
    // to pending[i]; slot 0 is the abort descriptor.
    for (std::size_t i = pending.size(); i-- > 0;) {
      if (waits[i + 1].revents == 0) continue;
      int error = 0;
      socklen_t size = sizeof error;
      // A socket also wakes poll when its connect fails; SO_ERROR tells the two apart.
      if (::getsockopt(pending[i].get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error == 0) return {RaceEnd::Connected, std::move(pending[i]), {}};
      last_error = os_error_text(error);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      next_start = Clock::now();  // a failed attempt hands over to the next at once
    }
  }
}

}  // namespace torvane
