// The messages the shell sends to the web process's extension, which hands them to the
// bridge's hooks in the page: events and channel bytes travel as values, not as script text.
// One path for both keeps their order.
#pragma once

namespace torvane::page_message {

// (u ay): the channel number and its bytes, given to the page as one Uint8Array.
inline constexpr char kChannelBytes[] = "torvane.channel-bytes";
// (u): the channel is dropped.
inline constexpr char kChannelRelease[] = "torvane.channel-release";
// (s ay): the event's name and its payload as JSON text, with a closing NUL (the payload is
// bytes: a GVariant string would have to be checked as UTF-8 first).
inline constexpr char kEvent[] = "torvane.event";

}  // namespace torvane::page_message
