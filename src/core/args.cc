/*
 * Finds one member of a command's body at a time and lends it to a reader as a JSON node. The body
 * may be raw bytes, a parsed tree or a generic value; both JSON forms end up converted into the
 * single slot `current_`. So a node from `lookup` lasts only until the next lookup that finds its
 * key, or until the Args goes.
 */
#include "core/args.h"

#include <charconv>

#include <fmt/format.h>

namespace torvane {

json::Read<ChannelRef> read_channel(const json::Node& node) {
  constexpr std::string_view prefix = "__CHANNEL__:";
  auto refused = [&] {
    return std::unexpected(json::error_after(
        node, fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format",
                          json::unexpected_text(node), prefix)));
  };
  if (node.kind != json::Kind::String) return refused();
  std::string_view text = node.string;
  if (!text.starts_with(prefix)) return refused();
  text.remove_prefix(prefix.size());
  ChannelRef ref;
  // The whole rest must be one number that fits 32 bits: "__CHANNEL__:7" gives id 7, while "7x"
  // stops before the end and 4294967296 is out of range, so both are refused.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ref.id);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return refused();
  return ref;
}

Error Args::wrap(std::string_view key, std::string_view error) const {
  return Error::text(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, error));
}

json::Value* Args::find(std::string_view key) {
  auto* object = std::get_if<json::Value>(&body_);
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(std::string(key));
  return it == object->end() ? nullptr : &*it;
}

Result<std::optional<const json::Node*>> Args::lookup(std::string_view key, Need need) {
  // A bytes body has no keys, so even an optional argument is an error here, not an absent one.
  if (std::holds_alternative<RawBytes>(body_)) {
    return std::unexpected(wrap(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                         command_, key)));
  }
  const json::Node* tree = std::get_if<json::Node>(&body_);
  const json::Node* found_in_tree = tree ? json::last_member(*tree, key) : nullptr;
  const json::Value* found = tree ? nullptr : find(key);
  if (found == nullptr && found_in_tree == nullptr) {
    if (need == Need::Optional) return std::optional<const json::Node*>{};
    return std::unexpected(
        wrap(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  let_go_of_current();
  // Either way the reader sees the member as a generic value holds it.
  current_ = found ? json::node_from_value(*found)
                   : json::as_parsed_value(*found_in_tree, secret_ ? json::Storage::Wiped : json::Storage::Plain);
  return std::optional<const json::Node*>(&current_);
}

// The converted member is a copy made for this read alone, so no one else sees its bytes change.
void Args::let_go_of_current() {
  // Wiped before the assignment below, which would drop the texts without overwriting them.
  if (secret_) json::wipe_strings(current_);
  current_ = json::Node();
}

}  // namespace torvane
