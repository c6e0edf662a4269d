// The messages between the shell and the web process's extension. The shell's go to the
// bridge's hooks in the page: events and channel bytes travel as values, not as script text,
// and one path for both keeps their order. The page's small calls come the other way, each
// answered by a reply to its message: a message costs less than a request of the tvapp scheme.
#pragma once

#include <string_view>

namespace torvane::page_message {

// The app's own documents: the only ones the window shows and the only ones that hear events
// and channel bytes.
inline constexpr std::string_view kAppDocumentPrefix = "tvapp://localhost/";
inline bool is_app_document(std::string_view uri) { return uri.starts_with(kAppDocumentPrefix); }

// (u ay): the channel number and its bytes, given to the page as one Uint8Array.
inline constexpr char kChannelBytes[] = "torvane.channel-bytes";
// (u): the channel is dropped.
inline constexpr char kChannelRelease[] = "torvane.channel-release";
// (s ay): the event's name and its payload as JSON text, with a closing NUL (the payload is
// bytes: a GVariant string would have to be checked as UTF-8 first).
inline constexpr char kEvent[] = "torvane.event";
// (s s s): the bridge's key, the command's name and its argument as JSON text, from the page.
inline constexpr char kCall[] = "torvane.call";
// (u ay): the reply to a call, of the kind below, and its bytes (for kJson, with a closing NUL).
inline constexpr char kReply[] = "torvane.reply";
enum ReplyKind : unsigned { kJson = 0, kText = 1, kBytes = 2, kFailure = 3 };
// The function the extension gives the bridge for its calls, in the page's world:
// (key, name, json, resolve, reject).
inline constexpr char kCallFunction[] = "__tv_call";

}  // namespace torvane::page_message
