// Reading a command's arguments from its body, key by key, with the texts the page sees:
// "invalid args `{key}` for command `{name}`: {error}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/invocation.h"
#include "util/error.h"
#include "util/json_record.h"

namespace torvane {

// The page's output-channel handle, "__CHANNEL__:{n}".
struct ChannelRef {
  std::uint32_t id = 0;
  friend bool operator==(const ChannelRef&, const ChannelRef&) = default;
};
json::Read<ChannelRef> read_channel(const json::Node& node);

class Args {
 public:
  // A secret command's arguments: each member's converted copy is wiped when it is let go.
  Args(std::string_view command, Body& body, bool secret = false)
      : command_(command), body_(body), secret_(secret) {}
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  ~Args() { let_go_of_current(); }

  std::string_view command() const { return command_; }

  // A required argument, read by `reader` (Node -> json::Read<T>).
  template <class F>
  auto required(std::string_view key, F&& reader)
      -> Result<typename std::invoke_result_t<F&, const json::Node&>::value_type> {
    auto node = TV_TRY(lookup(key, Need::Required));
    return TV_TRY_MAP(reader(**node), [&](const Error& e) { return wrap(key, e.placed_text()); });
  }

  // An optional argument: a missing key or null is none.
  template <class F>
  auto optional(std::string_view key, F&& reader)
      -> Result<std::optional<typename std::invoke_result_t<F&, const json::Node&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const json::Node&>::value_type;
    auto node = TV_TRY(lookup(key, Need::Optional));
    if (!node || (*node)->kind == json::Kind::Null) return std::optional<T>{};
    return std::optional<T>(TV_TRY_MAP(reader(**node), [&](const Error& e) { return wrap(key, e.placed_text()); }));
  }

  // The value under `key` moved out of the body when it already has the form of a T (a string
  // for std::string, an array for a vector of values, anything but null for a value), so a large
  // argument is not copied; nothing otherwise, and the readers above then read it or give the
  // error. Meant for decoding, which reads each key once: the key then holds a moved-from value.
  // Of a tree body the value is copied out as a generic value, but for a list kept as a tree
  // (`json::ValueList`), which shares the body's storage.
  template <class T>
  std::optional<T> take(std::string_view key) {
    if (const json::Node* tree = std::get_if<json::Node>(&body_)) {
      const json::Node* found = json::last_member(*tree, key);
      if (found == nullptr) return std::nullopt;
      if constexpr (std::is_same_v<T, std::string>) {
        if (found->kind == json::Kind::String) return std::string(found->string);
      } else if constexpr (std::is_same_v<T, std::vector<json::Value>>) {
        if (found->kind == json::Kind::Array) {
          std::vector<json::Value> values;
          values.reserve(found->items.size());
          for (const json::Node& item : found->items) values.push_back(json::value_from_node(item));
          return values;
        }
      } else if constexpr (std::is_same_v<T, json::Value>) {
        if (found->kind != json::Kind::Null) return json::value_from_node(*found);
      } else if constexpr (std::is_same_v<T, json::ValueList>) {
        if (found->kind == json::Kind::Array) return json::ValueList{json::share_part(*tree, *found)};
      }
      return std::nullopt;
    }
    json::Value* found = find(key);
    if (found == nullptr) return std::nullopt;
    if constexpr (std::is_same_v<T, std::string>) {
      if (found->is_string()) return std::move(found->get_ref<std::string&>());
    } else if constexpr (std::is_same_v<T, std::vector<json::Value>>) {
      if (found->is_array()) return std::move(found->get_ref<json::Value::array_t&>());
    } else if constexpr (std::is_same_v<T, json::Value>) {
      if (!found->is_null()) return std::move(*found);
    } else if constexpr (std::is_same_v<T, json::ValueList>) {
      if (found->is_array()) return json::ValueList{json::node_from_value(*found)};
    }
    return std::nullopt;
  }

  // Readers chosen by type through json::Decoder<T>.
  template <class T>
  Result<T> get(std::string_view key) {
    return required(key, &json::Decoder<T>::read);
  }
  template <class T>
  Result<std::optional<T>> get_optional(std::string_view key) {
    return optional(key, &json::Decoder<T>::read);
  }

 private:
  enum class Need { Required, Optional };
  // The member's node (converted once per key), none when absent.
  Result<std::optional<const json::Node*>> lookup(std::string_view key, Need need);
  // The member of a JSON object body, or null.
  json::Value* find(std::string_view key);
  Error wrap(std::string_view key, std::string_view error) const;
  // Drops the last converted member, its texts wiped first for a secret command.
  void let_go_of_current();

  std::string_view command_;
  Body& body_;
  bool secret_;
  json::Node current_;
};

}  // namespace torvane
