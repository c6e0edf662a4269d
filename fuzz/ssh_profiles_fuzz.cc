// A save request's profile list, read as the save command reads it (its password texts wiped
// once read) and written as the profile list's reply.
#include <algorithm>

#include "cmd/ssh/ssh_profile.h"
#include "fuzz/round_trip.h"

namespace {

using torvane::json::Kind;
using torvane::json::Node;

bool zeroed(const Node& node) {
  return node.kind != Kind::String || std::all_of(node.string.begin(), node.string.end(), [](char c) { return c == 0; });
}

torvane::json::Read<std::vector<torvane::SshProfile>> parse_profiles(std::string_view text) {
  auto node = torvane::json::read_node(text);
  if (!node) return std::unexpected(node.error());
  auto read = torvane::take_ssh_profiles(*node);
  if (read) {
    for (const Node& item : node->items) {
      for (const auto& member : item.members) {
        if (member.key == "password") FUZZ_ASSERT(zeroed(member.value));
      }
      if (item.kind == Kind::Array && item.items.size() == 15) FUZZ_ASSERT(zeroed(item.items[14]));
    }
  }
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_round_trip(fuzz_bytes(data, size), parse_profiles, torvane::ssh_profiles_json_text);
  return 0;
}
