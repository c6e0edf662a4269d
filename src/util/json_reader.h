// The strict JSON reader. nlohmann's own parser skips a byte-order mark, silently keeps the
// last of two equal keys and has no depth limit, so every text from outside goes through this
// reader instead. It yields either a parse tree (json_node.h) or a plain value.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/error.h"
#include "util/json_node.h"

namespace torvane::json {

// The deepest nesting of arrays and objects the reader accepts; one level deeper is refused.
inline constexpr std::size_t max_depth = 128;

// Reads exactly one JSON value; only space, tab, CR and LF may surround it.
Result<Node> read_node(std::string_view text);
// The same for a text that holds a secret: the tree's storage, where its strings are decoded,
// is wiped before it goes back to the allocator, also when the text fails.
Result<Node> read_secret_node(std::string_view text);

// The same reader yielding a generic value; of a repeated key the last value is kept.
Result<Value> read_value(std::string_view text);
// The same for a text that holds a secret: the reader's own copy of the decoded strings is
// wiped before its memory is let go, and so is every string it made and dropped (a value read
// over by a repeated key, the part read of a text that fails). The caller wipes the value it
// gets (`wipe_strings`).
Result<Value> read_secret_value(std::string_view text);

}  // namespace torvane::json
