#include "core/reply_string.h"

#include "util/json_write.h"

namespace torvane {

namespace {
constexpr std::size_t kBlock = 1 << 15;
}

ReplyString::ReplyString(std::string& out) : out_(out) { out_ += '"'; }

void ReplyString::add(std::string_view piece) {
  // The escaper writes whole strings; a block small enough for the cache is escaped on its own
  // and copied in without its quotes.
  while (!piece.empty()) {
    const std::string_view block = piece.substr(0, kBlock);
    piece.remove_prefix(block.size());
    scratch_.clear();
    json::append_json_string(scratch_, block);
    out_.append(scratch_, 1, scratch_.size() - 2);
  }
}

void ReplyString::close() { out_ += '"'; }

}  // namespace torvane
