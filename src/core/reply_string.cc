/*
 * Appends the opening quote, each escaped piece and the closing quote directly to the caller's
 * buffer.
 */
#include "core/reply_string.h"

#include "util/json_write.h"

namespace torvane {

ReplyString::ReplyString(std::string& out) : out_(out) { out_ += '"'; }

void ReplyString::add(std::string_view piece) { json::append_json_escaped(out_, piece); }

void ReplyString::close() { out_ += '"'; }

}  // namespace torvane
