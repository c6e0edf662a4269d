/*
 * Carries a command's body in and its single reply out, wiping secret texts on the way. A reply
 * marked secret overwrites its buffer when it is destroyed, assigned over or moved from, and a
 * responder lets only the first reply through to its sink.
 */
#include "core/invocation.h"

#include "util/json_write.h"
#include "util/secret_wipe.h"

namespace torvane {

Reply Reply::json(const json::Value& value) { return Reply{Kind::Json, json::write_compact(value)}; }
Reply Reply::json(const json::OrderedValue& value) {
  return Reply{Kind::Json, json::write_compact(value)};
}

json::Value body_value(const Body& body) {
  if (const auto* tree = std::get_if<json::Node>(&body)) return json::value_from_node(*tree);
  if (const auto* value = std::get_if<json::Value>(&body)) return *value;
  return nullptr;
}

void wipe_body(Body& body) {
  if (auto* bytes = std::get_if<RawBytes>(&body)) {
    wipe_secret(bytes->bytes);
  } else if (auto* tree = std::get_if<json::Node>(&body)) {
    json::wipe_strings(*tree);
  } else {
    json::wipe_strings(std::get<json::Value>(body));
  }
}

// A moved string leaves a short text inside the source object, so the source is wiped too.
Reply::Reply(Reply&& other) noexcept : kind(other.kind), data(std::move(other.data)), secret(other.secret) {
  if (secret) wipe_secret(other.data);
}

Reply& Reply::operator=(const Reply& other) {
  // Without this test, assigning a secret reply to itself would wipe the text it is about to copy.
  if (this != &other) {
    if (secret) wipe_secret(data);
    kind = other.kind;
    data = other.data;
    secret = other.secret;
  }
  return *this;
}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // Must come before `secret` is overwritten: the old flag tells whether the old text needs
    // wiping.
    if (secret) wipe_secret(data);
    kind = other.kind;
    data = std::move(other.data);
    secret = other.secret;
    if (secret) wipe_secret(other.data);
  }
  return *this;
}

Reply::~Reply() {
  if (secret) wipe_secret(data);
}

void Responder::send(Reply reply) const {
  // The exchange is atomic, so of several threads only the first sees false and goes on.
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(reply));
}

}  // namespace torvane
