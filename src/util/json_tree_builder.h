// How the JSON code builds trees into an arena: the one maker of nodes that own their storage,
// shared by the reader, the conversions and the node copies. Not for use outside util's JSON
// files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "util/json_arena.h"
#include "util/json_node.h"

namespace torvane::json {

// Builds trees into an arena. The members of Node that let a tree be built in place are
// private to it.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t first_block, Storage storage = Storage::Plain)
      : arena_(std::make_unique<Arena>(first_block, storage)) {}

  Arena& arena() { return *arena_; }

  // `fields[from]` to `fields[from + count - 1]` stored; `fields` is an array or a Pending.
  template <class Fields>
  List<Node> store_nodes(const Fields& fields, std::size_t from, std::size_t count) {
    if (count == 0) return {};
    Node* nodes = arena_->allocate_array<Node>(count);
    for (std::size_t i = 0; i < count; ++i) new (nodes + i) Node(fields[from + i]);
    return {nodes, count};
  }
  List<Node> store_nodes(const NodeFields* fields, std::size_t count) { return store_nodes(fields, 0, count); }

  struct MemberFields {
    std::string_view key;
    Place key_end;
    NodeFields value;
  };
  template <class Fields>
  List<Member> store_members(const Fields& fields, std::size_t from, std::size_t count) {
    if (count == 0) return {};
    Member* members = arena_->allocate_array<Member>(count);
    for (std::size_t i = 0; i < count; ++i) {
      const MemberFields& member = fields[from + i];
      new (members + i) Member{member.key, member.key_end, Node(member.value)};
    }
    return {members, count};
  }
  List<Member> store_members(const MemberFields* fields, std::size_t count) {
    return store_members(fields, 0, count);
  }

  std::string_view store_string(std::string_view text) {
    if (text.empty()) return {};
    char* bytes = arena_->allocate_array<char>(text.size());
    std::memcpy(bytes, text.data(), text.size());
    return {bytes, text.size()};
  }

  // A copy of `source` and everything under it in this arena: as written, or as a parsed
  // generic value holds it (see as_parsed_value).
  enum class CopyForm { AsWritten, AsParsedValue };
  NodeFields copy(const NodeFields& source, CopyForm form = CopyForm::AsWritten) {
    const bool parsed = form == CopyForm::AsParsedValue;
    NodeFields out = source;
    if (parsed) {
      out.from_text = false;
      out.start = {};
      out.end = {};
    }
    out.string = store_string(source.string);
    if (!source.items.empty()) {
      std::vector<NodeFields> items;
      items.reserve(source.items.size());
      for (const Node& item : source.items) items.push_back(copy(item, form));
      out.items = store_nodes(items.data(), items.size());
    }
    if (!source.members.empty()) {
      std::vector<const Member*> order;
      order.reserve(source.members.size());
      for (const Member& member : source.members) order.push_back(&member);
      if (parsed) {
        std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
      }
      std::vector<MemberFields> members;
      members.reserve(order.size());
      for (std::size_t i = 0; i < order.size(); ++i) {
        // Of a generic value's repeated key the later member wins.
        if (parsed && i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
        members.push_back({store_string(order[i]->key), parsed ? Place{} : order[i]->key_end, copy(order[i]->value, form)});
      }
      out.members = store_members(members.data(), members.size());
    }
    return out;
  }

  NodeFields from_value(const Value& value);

  Node root(const NodeFields& fields) {
    arena_->roots = 1;
    return Node(fields, arena_.release());
  }

 private:
  std::unique_ptr<Arena> arena_;
};

}  // namespace torvane::json
