// Search patterns: any pattern either compiles or is refused with a text, and every match it
// finds lies in order on character boundaries, with group 0 found again as that same match.
#include "cmd/find/search_pattern.h"
#include "fuzz/fuzz_target.h"
#include "util/unicode.h"

namespace {

bool on_boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the switches; the pattern runs up to the first NUL, the text follows.
  const std::uint8_t switches = data[0];
  const std::string_view rest = fuzz_bytes(data + 1, size - 1);
  const std::size_t nul = rest.find('\0');
  if (nul == std::string_view::npos) return 0;
  torvane::SearchOptions options{torvane::to_utf8_lossy(rest.substr(0, nul)), (switches & 1) != 0,
                                 (switches & 2) != 0, (switches & 4) != 0};
  const std::string text = torvane::to_utf8_lossy(rest.substr(nul + 1));
  auto regex = torvane::build_search_regex(options);
  if (!regex) {
    FUZZ_ASSERT(!regex.error().message.empty());
    return 0;
  }
  torvane::MatchWalker walker(*regex);
  walker.reset(text);
  std::size_t previous_end = 0;
  for (int i = 0; i < 10'000; ++i) {
    const auto match = walker.next();
    if (!match) break;
    FUZZ_ASSERT(previous_end <= match->start && match->start <= match->end && match->end <= text.size());
    FUZZ_ASSERT(on_boundary(text, match->start) && on_boundary(text, match->end));
    const std::string_view whole = std::string_view(text).substr(match->start, match->end - match->start);
    FUZZ_ASSERT(walker.group(0) == whole);
    FUZZ_ASSERT(torvane::expand_template("$0", walker) == whole);
    previous_end = match->end;
  }
  return 0;
}
