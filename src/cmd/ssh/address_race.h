// Connecting to a host that has several addresses, as RFC 8305 has clients do: the addresses
// are tried in turn, a later one started while the earlier ones are still silent, and the
// first connection made is the one used, so an address that drops every packet costs a
// quarter of a second rather than the whole time limit.
#pragma once

#include <netdb.h>

#include <chrono>
#include <string>

#include "util/unique_fd.h"

namespace torvane {

// How long an attempt may stay silent before the next address is tried beside it.
inline constexpr std::chrono::milliseconds kConnectionAttemptDelay{250};

enum class RaceEnd { Connected, Failed, TimedOut, Aborted };

struct RaceResult {
  RaceEnd end = RaceEnd::Failed;
  UniqueFd socket;         // when Connected: the connected socket (non-blocking)
  std::string last_error;  // when Failed: the system's text of the last attempt's failure
};

// Tries `addresses` (a getaddrinfo list, in its order with the families interleaved, the first
// address's family first). The next attempt starts as soon as the one before fails, or once
// the newest has been silent for `delay`; the first to connect wins and every other attempt is
// closed. `deadline` bounds all of it; `abort_fd` becoming readable ends it at once. No address
// at all fails with "no address for the host".
RaceResult connect_first(const addrinfo* addresses, std::chrono::steady_clock::time_point deadline, int abort_fd,
                         std::chrono::milliseconds delay = kConnectionAttemptDelay);

}  // namespace torvane
