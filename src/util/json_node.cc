/*
 * Manages who keeps a tree's arena alive. Each root is counted in the arena's `roots`, and copy,
 * move and release keep that count in step; a node without `storage_` that refers to strings,
 * items or members is instead deep-copied through a TreeBuilder. The key functions scan members
 * backwards, so the last of a repeated key is met first.
 */
#include "util/json_node.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include "util/json_tree_builder.h"

namespace torvane::json {
namespace {

// Whether a node's fields refer to storage it does not own.
bool borrows(const NodeFields& node) {
  return !node.string.empty() || !node.items.empty() || !node.members.empty();
}

}  // namespace

void Node::release() {
  if (storage_ != nullptr && --storage_->roots == 0) delete storage_;
  storage_ = nullptr;
}

Node::Node(const Node& other) : NodeFields(other), storage_(other.storage_) {
  if (storage_ != nullptr) {
    ++storage_->roots;
  } else if (borrows(other)) {
    TreeBuilder builder(1024);
    *this = builder.root(builder.copy(other));
  }
}

Node::Node(Node&& other) : NodeFields(other), storage_(std::exchange(other.storage_, nullptr)) {
  if (storage_ != nullptr) {
    // The source gave up its share of the arena, so its views are cleared to leave a plain Null.
    static_cast<NodeFields&>(other) = NodeFields{};
  } else if (borrows(*this)) {
    TreeBuilder builder(1024);
    *this = builder.root(builder.copy(other));
  }
}

Node& Node::operator=(const Node& other) {
  // The copy is complete before the old storage is released, so a node can be assigned one of its
  // own elements.
  if (this != &other) *this = Node(other);
  return *this;
}

Node& Node::operator=(Node&& other) {
  if (this == &other) return *this;
  if (other.storage_ == nullptr && borrows(other)) return *this = Node(other);
  release();
  static_cast<NodeFields&>(*this) = other;
  storage_ = std::exchange(other.storage_, nullptr);
  static_cast<NodeFields&>(other) = NodeFields{};
  return *this;
}

Node share_part(const Node& root, const Node& part) {
  if (root.storage_ == nullptr) return part;
  // Counted here because the private constructor takes the pointer without counting.
  ++root.storage_->roots;
  return Node(part, root.storage_);
}

const Node* last_member(const Node& object, std::string_view key) {
  if (object.kind != Kind::Object) return nullptr;
  for (auto member = object.members.rbegin(); member != object.members.rend(); ++member) {
    if (member->key == key) return &member->value;
  }
  return nullptr;
}

Node last_of_each_key(const Node& object) {
  std::unordered_set<std::string_view> seen;
  std::vector<const Member*> kept;
  // Keys a, b, a are kept backwards as the third and second members; the later reversed loop
  // restores text order: b, a.
  for (auto member = object.members.rbegin(); member != object.members.rend(); ++member) {
    if (seen.insert(member->key).second) kept.push_back(&*member);
  }
  TreeBuilder builder(1024);
  std::vector<TreeBuilder::MemberFields> members;
  members.reserve(kept.size());
  for (auto member = kept.rbegin(); member != kept.rend(); ++member) {
    members.push_back({builder.store_string((*member)->key), (*member)->key_end, builder.copy((*member)->value)});
  }
  NodeFields out = object;
  // Drops views into the source tree, which the new root doesn't keep alive.
  out.string = {};
  out.items = {};
  out.members = builder.store_members(members.data(), members.size());
  return builder.root(out);
}

}  // namespace torvane::json
