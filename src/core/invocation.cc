#include "core/invocation.h"

#include "util/json_write.h"

namespace torvane {

Reply Reply::json(const json::Value& value) { return Reply{Kind::Json, json::write_compact(value)}; }
Reply Reply::json(const json::OrderedValue& value) {
  return Reply{Kind::Json, json::write_compact(value)};
}

void Responder::send(Reply reply) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(reply));
}

}  // namespace torvane
