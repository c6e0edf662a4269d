// The JSON values: the generic value (nlohmann's), and the parse tree the strict reader
// (json_reader.h) yields, which keeps object members in text order with their positions, so that
// records can refuse repeated keys and say where a fault is. A tree lives in one arena that its
// roots share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace torvane::json {

// The generic in-memory value; its objects are std::maps, so members iterate in ascending
// UTF-8 byte order of their keys.
using Value = nlohmann::json;
// Values whose members keep the order in which they were added (records as they are written).
using OrderedValue = nlohmann::ordered_json;

// A place in the text (line from 1, column in bytes from the line's start).
using Position = TextPosition;

// A Position as the tree keeps it, in half the room; each count stops at 2^32-1.
struct Place {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  operator Position() const { return Position{line, column}; }
  friend bool operator==(const Place&, const Place&) = default;
  friend bool operator==(const Place& a, const Position& b) { return Position(a) == b; }
};

enum class Kind : std::uint8_t { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

struct Node;
struct Member;
class Arena;

// The elements of an array or the members of an object: a read-only run inside the storage of
// the tree it belongs to. `remove_prefix` narrows the view; the elements themselves never move.
template <class T>
class List {
 public:
  using value_type = T;
  using const_iterator = const T*;
  using iterator = const T*;
  using const_reverse_iterator = std::reverse_iterator<const T*>;
  using reverse_iterator = const_reverse_iterator;

  List() = default;
  List(const T* data, std::size_t size) : data_(data), size_(size) {}

  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  const T& front() const { return data_[0]; }
  const T& back() const { return data_[size_ - 1]; }
  void remove_prefix(std::size_t count) {
    data_ += count;
    size_ -= count;
  }

 private:
  const T* data_ = nullptr;
  std::size_t size_ = 0;
};

// The fields of a node, apart from what keeps its storage alive.
struct NodeFields {
  Kind kind = Kind::Null;
  bool boolean = false;
  // Positions exist only for nodes read from text. `start` is the place just before the
  // value's first byte, `end` the place just after its last byte.
  bool from_text = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double number = 0.0;
  std::string_view string;  // decoded; lives in the tree's storage
  List<Node> items;         // Array
  List<Member> members;     // Object, in the order written, repeated keys included
  Place start;
  Place end;

  bool is_scalar() const { return kind != Kind::Array && kind != Kind::Object; }
};

// One value of the parse tree. Numbers: `Unsigned` holds every integer from 0 to 2^64-1,
// `Integer` only negative ones that fit 64 bits; any other number is a `Float`.
//
// A tree read from text lives in one arena: strings, elements and members are views into it,
// and the root keeps it alive. Copying a root shares the arena (it is never changed); copying
// or moving any other node copies that node's subtree into an arena of its own, so a node
// taken out of a tree stays valid after the tree is gone.
struct Node : NodeFields {
  Node() = default;
  Node(const Node& other);
  Node(Node&& other);
  Node& operator=(const Node& other);
  Node& operator=(Node&& other);
  ~Node() { release(); }

 private:
  friend class TreeBuilder;
  explicit Node(const NodeFields& fields, Arena* storage = nullptr)
      : NodeFields(fields), storage_(storage) {}
  friend Node share_part(const Node& root, const Node& part);
  void release();

  Arena* storage_ = nullptr;  // counted; set on roots only
};

struct Member {
  std::string_view key;
  Place key_end;  // just after the key's closing quote
  Node value;
};

// Whether a tree's storage is overwritten before it goes back to the allocator: `Wiped` for a
// tree that holds a secret. A node copied out of such a tree (not a root's copy, which shares
// the storage) is stored plainly.
enum class Storage : std::uint8_t { Plain, Wiped };

// The object with only the last member of each repeated key, in text order, positions kept.
Node last_of_each_key(const Node& object);

// A part of `root`'s tree that keeps the whole tree alive, copying nothing: what a reader hands
// on when a large part of a tree outlives the node it came in. `part` must lie in `root`'s tree
// (or be `root`); a root without storage of its own gives a copy of the part.
Node share_part(const Node& root, const Node& part);

// The last member named `key` of an object (the one a generic value keeps); none for another
// kind of node or no such member.
const Node* last_member(const Node& object, std::string_view key);

// A JSON array of generic values kept as its parse tree, so that a large list a command only
// writes back out costs no allocation per value. Its text is that of the generic values it
// stands for (`append_value_compact`).
struct ValueList {
  ValueList() { array.kind = Kind::Array; }  // empty
  explicit ValueList(Node list) : array(std::move(list)) {}
  Node array;  // Kind::Array
};

}  // namespace torvane::json
