// How long a connection may take over the parts of a request that the client paces.
#pragma once

#include <chrono>

namespace torvane::http {

struct ConnectionTimes {
  using Duration = std::chrono::steady_clock::duration;
  Duration body_idle = std::chrono::seconds(5);    // no byte of a body for this long
  Duration body_total = std::chrono::seconds(60);  // a whole body
  // After an early answer, what the client still sends is read and dropped (so it reads the
  // answer rather than a reset) until no byte came for `linger_idle` or `linger_total` passed.
  Duration linger_idle = std::chrono::seconds(5);
  Duration linger_total = std::chrono::seconds(30);
};

}  // namespace torvane::http
