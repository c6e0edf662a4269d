// Pending document commands of a terminal: each is a random marker the terminal echoes when
// the command has finished, pending until it is seen, withdrawn, interrupted or 24 hours old.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace torvane {

using MarkerClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kMarkerLifetime{86'400};

struct PendingMarker {
  std::string marker;  // "__TV" + 24 lower-case hex digits + "__"
  MarkerClock::time_point deadline;
};

// A terminal's marker state, guarded by its marker lock.
struct MarkerState {
  std::vector<PendingMarker> markers;
  std::string carry;  // an incomplete UTF-8 sequence held back between decoded batches
  std::string tail;   // the end of the text last scanned, at most 67 bytes
};

std::string new_exec_marker();

// Drops the markers whose deadline is at or before `now`.
void drop_expired_markers(std::vector<PendingMarker>& markers, MarkerClock::time_point now);
// Drops the expired ones; true when any marker remains.
bool markers_busy(std::vector<PendingMarker>& markers, MarkerClock::time_point now = MarkerClock::now());
// Drops the expired ones, empties tail and carry when none remains, then appends the marker.
void push_marker(MarkerState& state, std::string marker, MarkerClock::time_point now = MarkerClock::now());
// Removes every marker with exactly this text.
void remove_marker(std::vector<PendingMarker>& markers, std::string_view marker);

}  // namespace torvane
