// known_hosts host fields: the input is "patterns\nname". A plain name always matches itself
// (in either case) and "*"; adding a negation of it rules the line out, adding the name itself
// keeps a match.
#include <string>

#include "cmd/ssh/known_hosts.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_bytes(data, size);
  const std::size_t cut = input.find('\n');
  const std::string_view patterns = input.substr(0, cut);
  const std::string_view name = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  const bool matched = torvane::host_field_matches(patterns, name);
  if (name.find_first_of("*?!,|") != std::string_view::npos) return 0;
  FUZZ_ASSERT(torvane::host_field_matches(name, name));
  std::string upper(name);
  for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
  FUZZ_ASSERT(torvane::host_field_matches(upper, name));
  FUZZ_ASSERT(torvane::host_field_matches("*", name));
  if (!patterns.starts_with("|1|")) {
    FUZZ_ASSERT(!torvane::host_field_matches(std::string(patterns) + ",!" + std::string(name), name));
    if (matched) FUZZ_ASSERT(torvane::host_field_matches(std::string(patterns) + "," + std::string(name), name));
  }
  return 0;
}
