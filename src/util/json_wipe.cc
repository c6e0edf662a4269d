/*
 * Walks a JSON value or node tree depth first, handing each string's own storage to `wipe_secret`,
 * so no copy is made on the way.
 */
#include "util/json_wipe.h"

#include "util/secret_wipe.h"

namespace torvane::json {

namespace {

template <class J>
void wipe_strings_of(J& value) {
  if (value.is_string()) {
    wipe_secret(value.template get_ref<std::string&>());
  } else if (value.is_structured()) {
    // Iterating an object yields its members' values, so keys are not reached.
    for (J& element : value) wipe_strings_of(element);
  }
}

}  // namespace

void wipe_strings(const Node& node) {
  // Only the bytes are passed on: the node's view keeps its old pointer and length.
  if (node.kind == Kind::String) wipe_secret(const_cast<char*>(node.string.data()), node.string.size());
  for (const Node& item : node.items) wipe_strings(item);
  for (const Member& member : node.members) wipe_strings(member.value);
}

void wipe_strings(Value& value) { wipe_strings_of(value); }
void wipe_strings(OrderedValue& value) { wipe_strings_of(value); }

}  // namespace torvane::json
