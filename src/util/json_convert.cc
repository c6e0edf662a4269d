/*
 * Walks one form recursively and builds the other. Tree to value copies strings and keys into
 * containers the value owns, so the result doesn't depend on the tree's arena. Value to tree works
 * bottom-up through a TreeBuilder: children are converted into temporary vectors first, then
 * stored as one run that the parent's fields refer to, and the builder's root call turns the
 * finished fields into a Node. Nodes made from a value keep default positions and `from_text`
 * false.
 */
#include "util/json_convert.h"

#include <vector>

#include "util/json_tree_builder.h"

namespace torvane::json {
namespace {

Value value_of(const NodeFields& node) {
  switch (node.kind) {
    case Kind::Null:
      return Value(nullptr);
    case Kind::Bool:
      return Value(node.boolean);
    case Kind::Integer:
      return Value(node.integer);
    case Kind::Unsigned:
      return Value(node.unsigned_integer);
    case Kind::Float:
      return Value(node.number);
    case Kind::String:
      return Value(std::string(node.string));
    case Kind::Array: {
      Value array = Value::array();
      auto& elements = array.get_ref<Value::array_t&>();
      elements.reserve(node.items.size());
      for (const Node& item : node.items) elements.push_back(value_of(item));
      return array;
    }
    case Kind::Object: {
      Value object = Value::object();
      auto& members = object.get_ref<Value::object_t&>();
      for (const Member& member : node.members) {
        // A repeated key finds its existing slot and the assignment overwrites it, so
        // {"a":1,"a":2} becomes {"a":2}; try_emplace alone would keep the first value.
        auto [at, added] = members.try_emplace(std::string(member.key));
        at->second = value_of(member.value);
      }
      return object;
    }
  }
  // Reached only if `kind` holds a number outside the enum, since each listed kind returns above.
  return Value(nullptr);
}

}  // namespace

Value value_from_node(const Node& node) { return value_of(node); }

NodeFields TreeBuilder::from_value(const Value& value) {
  NodeFields node;
  switch (value.type()) {
    // A discarded value, nlohmann's mark for a failed parse, becomes Null like a real null,
    // through the defaults of NodeFields.
    case Value::value_t::null:
    case Value::value_t::discarded:
      break;
    case Value::value_t::boolean:
      node.kind = Kind::Bool;
      node.boolean = value.get<bool>();
      break;
    case Value::value_t::number_integer: {
      auto n = value.get<std::int64_t>();
      // The sign picks the kind, because Integer is for negatives only: a signed 5 becomes
      // Unsigned 5, while -5 stays Integer. The cast can't change a number that is at least zero.
      if (n < 0) {
        node.kind = Kind::Integer;
        node.integer = n;
      } else {
        node.kind = Kind::Unsigned;
        node.unsigned_integer = static_cast<std::uint64_t>(n);
      }
      break;
    }
    case Value::value_t::number_unsigned:
      node.kind = Kind::Unsigned;
      node.unsigned_integer = value.get<std::uint64_t>();
      break;
    case Value::value_t::number_float:
      node.kind = Kind::Float;
      node.number = value.get<double>();
      break;
    case Value::value_t::string:
      node.kind = Kind::String;
      node.string = store_string(value.get_ref<const std::string&>());
      break;
    case Value::value_t::binary: {
      // Binary values have no JSON form; they read as the array of their bytes.
      node.kind = Kind::Array;
      std::vector<NodeFields> items;
      for (std::uint8_t byte : value.get_binary()) {
        NodeFields& item = items.emplace_back();
        item.kind = Kind::Unsigned;
        item.unsigned_integer = byte;
      }
      node.items = store_nodes(items.data(), items.size());
      break;
    }
    case Value::value_t::array: {
      node.kind = Kind::Array;
      std::vector<NodeFields> items;
      items.reserve(value.size());
      for (const Value& item : value) items.push_back(from_value(item));
      node.items = store_nodes(items.data(), items.size());
      break;
    }
    case Value::value_t::object: {
      node.kind = Kind::Object;
      std::vector<MemberFields> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        // `key_end` stays zero, as a value has no text positions; members follow the value's own
        // iteration order, ascending by key.
        members.push_back({store_string(it.key()), Place{}, from_value(it.value())});
      }
      node.members = store_members(members.data(), members.size());
      break;
    }
  }
  return node;
}

Node node_from_value(const Value& value, Storage storage) {
  TreeBuilder builder(1024, storage);
  NodeFields root = builder.from_value(value);
  return builder.root(root);
}

Node as_parsed_value(const Node& node, Storage storage) {
  TreeBuilder builder(1024, storage);
  NodeFields copy = builder.copy(node, TreeBuilder::CopyForm::AsParsedValue);
  return builder.root(copy);
}

}  // namespace torvane::json
