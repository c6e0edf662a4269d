/*
 * Reads and writes the four annotation records through one field table per type, used in both
 * directions so that reader and writer agree on the keys. A reader given text parses it to a node
 * first and then takes the same path as a reader given a node. The Decoder and Appender
 * specialisations in the header lead back to these functions, which lets the records serve as
 * parts of other JSON values.
 */
#include "cmd/notes/annotations.h"

namespace torvane {
namespace {

using json::field;
using json::Presence;

// The table is built on the first call and shared from then on. The order of its fields matters
// twice: it is the order of the array form and the order in which keys are written.
const json::RecordFields<ThreadMessage>& message_fields() {
  static const json::RecordFields<ThreadMessage> record_fields{
      .name = "ThreadMessage",
      .fields = {field("id", &ThreadMessage::id, Presence::Required),
                 field("body", &ThreadMessage::body, Presence::Required),
                 field("created_at", &ThreadMessage::created_at)},
      .array_form = json::ArrayForm::Accepted,
  };
  return record_fields;
}

// from and to are std::size_t and name json::read_u64 as their reader; created_at, a
// std::uint64_t, does not need to.
const json::RecordFields<Thread>& thread_fields() {
  static const json::RecordFields<Thread> record_fields{
      .name = "Thread",
      .fields = {field("id", &Thread::id, Presence::Required),
                 field("from", &Thread::from, &json::read_u64, Presence::Required),
                 field("to", &Thread::to, &json::read_u64, Presence::Required),
                 field("selected_text", &Thread::selected_text, Presence::Required),
                 field("description", &Thread::description),
                 field("messages", &Thread::messages),
                 field("created_at", &Thread::created_at)},
      .array_form = json::ArrayForm::Accepted,
  };
  return record_fields;
}

// WhenNone::Omitted drops the key instead of writing null: from 3, to 9, color "red" and no text
// gives {"from":3,"to":9,"color":"red"}.
const json::RecordFields<Highlight>& highlight_fields() {
  static const json::RecordFields<Highlight> record_fields{
      .name = "Highlight",
      .fields = {field("from", &Highlight::from, &json::read_u64, Presence::Required),
                 field("to", &Highlight::to, &json::read_u64, Presence::Required),
                 field("color", &Highlight::color, Presence::Required),
                 field("text", &Highlight::text, Presence::Optional, json::WhenNone::Omitted)},
      .array_form = json::ArrayForm::Accepted,
  };
  return record_fields;
}

const json::RecordFields<Snapshot>& snapshot_fields() {
  static const json::RecordFields<Snapshot> record_fields{
      .name = "Snapshot",
      .fields = {field("content", &Snapshot::content, Presence::Required),
                 field("ts", &Snapshot::ts, Presence::Required)},
      .array_form = json::ArrayForm::Accepted,
  };
  return record_fields;
}

// T is named by the caller and F deduced. Text that does not parse returns its error before `read`
// is called.
template <class T, class F>
json::Read<T> from_text(std::string_view text, F read) {
  auto node = TV_TRY(json::read_node(text));
  return read(node);
}

}  // namespace

json::Read<ThreadMessage> deserialize_thread_message(const json::Node& node) {
  return json::read_record(node, message_fields());
}
json::Read<Thread> deserialize_thread(const json::Node& node) {
  return json::read_record(node, thread_fields());
}
json::Read<Highlight> deserialize_highlight(const json::Node& node) {
  return json::read_record(node, highlight_fields());
}
json::Read<Snapshot> deserialize_snapshot(const json::Node& node) {
  return json::read_record(node, snapshot_fields());
}

// The lambda picks the overload that takes a node; the bare function name would be ambiguous, as
// this function shares it.
json::Read<Thread> deserialize_thread(std::string_view text) {
  return from_text<Thread>(text, [](const json::Node& n) { return deserialize_thread(n); });
}
json::Read<Highlight> deserialize_highlight(std::string_view text) {
  return from_text<Highlight>(text, [](const json::Node& n) { return deserialize_highlight(n); });
}
json::Read<Snapshot> deserialize_snapshot(std::string_view text) {
  return from_text<Snapshot>(text, [](const json::Node& n) { return deserialize_snapshot(n); });
}

void append_thread_message(std::string& out, const ThreadMessage& message) {
  json::append_record(out, message, message_fields());
}
void append_thread(std::string& out, const Thread& thread) { json::append_record(out, thread, thread_fields()); }
void append_highlight(std::string& out, const Highlight& highlight) {
  json::append_record(out, highlight, highlight_fields());
}
void append_snapshot(std::string& out, const Snapshot& snapshot) {
  json::append_record(out, snapshot, snapshot_fields());
}

}  // namespace torvane
