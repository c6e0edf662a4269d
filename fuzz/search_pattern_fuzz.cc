// Search patterns: any pattern either compiles or is refused with a text, and every match it
// finds lies in order on character boundaries, with group 0 found again as that same match.
// The engine's C interface takes the raw text and arbitrary start offsets: a text that is not
// UTF-8 and a start past the end or inside a character are answered with their codes, and a
// match found from a good start lies on boundaries at or after it.
#include <cstdint>
#include <vector>

#include "lib/search/search_pattern.h"
#include "fuzz/fuzz_target.h"
#include "platform/regex/regex_engine.h"
#include "util/unicode.h"

namespace {

bool on_boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

void walk(const torvane::SearchRegex& regex, const std::string& text) {
  torvane::MatchWalker walker(regex);
  FUZZ_ASSERT(walker.reset(text).has_value());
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
}

// Every start up to 64 bytes in, a few further on, and some past the end.
std::vector<std::size_t> starts_for(std::size_t size) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at <= size + 1 && at < 64; ++at) starts.push_back(at);
  for (std::size_t at : {size / 3, size / 2, size - size / 4, size, size + 1, size + 7, SIZE_MAX}) starts.push_back(at);
  return starts;
}

void find_at_every_start(const TvRegex* engine, std::string_view raw) {
  TvMatcher* matcher = tv_matcher_new(engine);
  TvSubject* subject = tv_subject_new();
  FUZZ_ASSERT(matcher != nullptr && subject != nullptr);
  const bool valid = torvane::is_valid_utf8(raw);
  const int set = tv_subject_set(subject, reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
  FUZZ_ASSERT(set == (valid ? kTvRegexOk : kTvRegexNotUtf8));
  for (std::size_t start : starts_for(raw.size())) {
    std::size_t match_start = 0;
    std::size_t match_end = 0;
    const int found = tv_matcher_find_at(matcher, subject, start, &match_start, &match_end);
    const int captured = tv_matcher_captures_at(matcher, subject, start);
    FUZZ_ASSERT(found == captured);
    if (!valid) {
      FUZZ_ASSERT(found == kTvRegexNotUtf8);
      continue;
    }
    if (!on_boundary(raw, start)) {
      FUZZ_ASSERT(found == kTvRegexBadStart);
      FUZZ_ASSERT(!tv_subject_word_boundary(subject, start));
      continue;
    }
    FUZZ_ASSERT(found == kTvRegexOk || found == kTvRegexNoMatch);
    if (found != kTvRegexOk) continue;
    FUZZ_ASSERT(start <= match_start && match_start <= match_end && match_end <= raw.size());
    FUZZ_ASSERT(on_boundary(raw, match_start) && on_boundary(raw, match_end));
    std::size_t group_start = 0;
    std::size_t group_end = 0;
    FUZZ_ASSERT(tv_matcher_group(matcher, 0, &group_start, &group_end));
    FUZZ_ASSERT(group_start == match_start && group_end == match_end);
  }
  tv_subject_free(subject);
  tv_matcher_free(matcher);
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
  const std::string_view raw = rest.substr(nul + 1);
  auto regex = torvane::build_search_regex(options);
  if (!regex) {
    FUZZ_ASSERT(!regex.error().message.empty());
    return 0;
  }
  {
    torvane::MatchWalker walker(*regex);
    const auto taken = walker.reset(raw);
    FUZZ_ASSERT(taken.has_value() == torvane::is_valid_utf8(raw));
    if (!taken) FUZZ_ASSERT(!walker.next() && taken.error().message == torvane::kSubjectNotUtf8Text);
  }
  walk(*regex, torvane::to_utf8_lossy(raw));
  find_at_every_start(regex->engine(), raw);
  return 0;
}
