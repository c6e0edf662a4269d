// Comment threads, their messages, highlights and history snapshots as typed records. These
// readers are where a malformed annotation is first noticed: stores that keep annotations as
// generic values neither check nor complete them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/json_record.h"

namespace torvane {

struct ThreadMessage {
  std::string id;
  std::string body;
  std::uint64_t created_at = 0;  // milliseconds since the Unix epoch
  friend bool operator==(const ThreadMessage&, const ThreadMessage&) = default;
};

// Positions belong to the page: they are stored and returned, never measured or checked.
struct Thread {
  std::string id;
  std::size_t from = 0;
  std::size_t to = 0;
  std::string selected_text;
  std::string description;
  std::vector<ThreadMessage> messages;
  std::uint64_t created_at = 0;
  friend bool operator==(const Thread&, const Thread&) = default;
};

struct Highlight {
  std::size_t from = 0;
  std::size_t to = 0;
  std::string color;
  std::optional<std::string> text;  // null and a missing key both mean none
  friend bool operator==(const Highlight&, const Highlight&) = default;
};

struct Snapshot {
  std::string content;
  std::uint64_t ts = 0;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Object form (any member order, unknown keys dropped, a repeated key refused when the node
// was read from text) or array form in key order; integers only as plain non-negative
// integers of 64 bits.
json::Read<ThreadMessage> deserialize_thread_message(const json::Node& node);
json::Read<Thread> deserialize_thread(const json::Node& node);
json::Read<Highlight> deserialize_highlight(const json::Node& node);
json::Read<Snapshot> deserialize_snapshot(const json::Node& node);

// The same readers over JSON text (exactly one value, white space around it allowed).
json::Read<Thread> deserialize_thread(std::string_view text);
json::Read<Highlight> deserialize_highlight(std::string_view text);
json::Read<Snapshot> deserialize_snapshot(std::string_view text);

// Compact objects with every key in declaration order; a highlight without text has no
// `text` key at all.
void append_thread_message(std::string& out, const ThreadMessage& message);
void append_thread(std::string& out, const Thread& thread);
void append_highlight(std::string& out, const Highlight& highlight);
void append_snapshot(std::string& out, const Snapshot& snapshot);

namespace json {
template <>
struct Appender<ThreadMessage> {
  static void append(std::string& out, const ThreadMessage& m) { append_thread_message(out, m); }
};
template <>
struct Appender<Thread> {
  static void append(std::string& out, const Thread& t) { append_thread(out, t); }
};
template <>
struct Appender<Highlight> {
  static void append(std::string& out, const Highlight& h) { append_highlight(out, h); }
};
template <>
struct Appender<Snapshot> {
  static void append(std::string& out, const Snapshot& s) { append_snapshot(out, s); }
};
template <>
struct Decoder<ThreadMessage> {
  static Read<ThreadMessage> read(const Node& n) { return deserialize_thread_message(n); }
};
template <>
struct Decoder<Thread> {
  static Read<Thread> read(const Node& n) { return deserialize_thread(n); }
};
template <>
struct Decoder<Highlight> {
  static Read<Highlight> read(const Node& n) { return deserialize_highlight(n); }
};
template <>
struct Decoder<Snapshot> {
  static Read<Snapshot> read(const Node& n) { return deserialize_snapshot(n); }
};
}  // namespace json

}  // namespace torvane
