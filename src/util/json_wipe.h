// Wiping the strings of a JSON value or tree that held a secret, before its memory goes.
#pragma once

#include "util/json_node.h"

namespace torvane::json {

// Overwrites every string of the value (not the keys) and leaves each empty: a value that held
// a secret, before it goes.
void wipe_strings(Value& value);
void wipe_strings(OrderedValue& value);
// The same in a tree's storage, written through the const view: the tree must be one that no
// other reader holds (a body read for one command).
void wipe_strings(const Node& node);

}  // namespace torvane::json
