// Between the parse tree and the generic value, both ways, and the tree in the form a generic
// value would give it.
#pragma once

#include "util/json_node.h"

namespace torvane::json {

// A tree without positions (`from_text` false). Recursive: meant for values of ordinary depth.
Node node_from_value(const Value& value, Storage storage = Storage::Plain);
// Of a repeated key the last value is kept.
Value value_from_node(const Node& node);

// A node as a parsed generic value holds it: object members in ascending byte order of their
// keys, the last of a repeated key, no positions. Readers whose records come from such values
// (settings, profiles, a command's arguments) see faults in that order. Made in one copy, with
// no value between; with `Storage::Wiped` (a node that holds a secret) the tree made is wiped
// as it goes.
Node as_parsed_value(const Node& node, Storage storage = Storage::Plain);

}  // namespace torvane::json
