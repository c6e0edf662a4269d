/*
 * Keeps a terminal's list of pending markers without locking, so callers hold the marker lock;
 * expiry has no timer and happens only when a call here drops old entries.
 */
#include "cmd/pty/pty_markers.h"

#include <algorithm>

#include "platform/random/random.h"
#include "util/hex.h"

namespace torvane {

std::string new_exec_marker() { return "__TV" + hex_encode(random_bytes(12)) + "__"; }

void drop_expired_markers(std::vector<PendingMarker>& markers, MarkerClock::time_point now) {
  std::erase_if(markers, [&](const PendingMarker& pending) { return pending.deadline <= now; });
}

bool markers_busy(std::vector<PendingMarker>& markers, MarkerClock::time_point now) {
  drop_expired_markers(markers, now);
  return !markers.empty();
}

void push_marker(MarkerState& state, std::string marker, MarkerClock::time_point now) {
  drop_expired_markers(state.markers, now);
  // While another marker is pending, the tail may hold its first half and must stay.
  if (state.markers.empty()) {
    // Output from before the command never joins the scan for its marker.
    state.tail.clear();
    // Otherwise an old partial character would be joined to unrelated later bytes.
    state.carry.clear();
  }
  state.markers.push_back(PendingMarker{std::move(marker), now + kMarkerLifetime});
}

void remove_marker(std::vector<PendingMarker>& markers, std::string_view marker) {
  std::erase_if(markers, [&](const PendingMarker& pending) { return pending.marker == marker; });
}

}  // namespace torvane
