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
  Args(std::string_view command, const Body& body) : command_(command), body_(body) {}

  std::string_view command() const { return command_; }

  // A required argument, read by `reader` (Node -> json::Read<T>).
  template <class F>
  auto required(std::string_view key, F&& reader)
      -> Result<typename std::invoke_result_t<F&, const json::Node&>::value_type> {
    auto node = TV_TRY(lookup(key, Need::Required));
    return TV_TRY_MAP(reader(**node), [&](const json::ReadError& e) { return wrap(key, e.text()); });
  }

  // An optional argument: a missing key or null is none.
  template <class F>
  auto optional(std::string_view key, F&& reader)
      -> Result<std::optional<typename std::invoke_result_t<F&, const json::Node&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const json::Node&>::value_type;
    auto node = TV_TRY(lookup(key, Need::Optional));
    if (!node || (*node)->kind == json::Kind::Null) return std::optional<T>{};
    return std::optional<T>(TV_TRY_MAP(reader(**node), [&](const json::ReadError& e) { return wrap(key, e.text()); }));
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
  Error wrap(std::string_view key, std::string_view error) const;

  std::string_view command_;
  const Body& body_;
  json::Node current_;
};

}  // namespace torvane
