// The search engine: Rust's regex crate (engine.rs, a static library built by cargo from
// Debian's crate folder), whose matching time grows linearly with the text. Its syntax and
// error texts are the user's. Every text passed in as a subject must be valid UTF-8, and every
// start offset a character boundary within it.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct TvRegex;
struct TvMatcher;

inline constexpr std::uint32_t kTvRegexCaseInsensitive = 1;
inline constexpr std::uint32_t kTvRegexMultiLine = 2;

inline constexpr int kTvRegexOk = 0;
inline constexpr int kTvRegexSyntax = 1;  // *message holds the engine's text
inline constexpr int kTvRegexTooBig = 2;  // the compiled form or the lazy automaton exceeds its limit

// Unicode mode, "." never matching a line feed, leftmost-first. The message, when there is one,
// is freed with tv_regex_message_free.
int tv_regex_compile(const std::uint8_t* pattern, std::size_t len, std::uint32_t flags, std::size_t size_limit,
                     std::size_t dfa_size_limit, TvRegex** out, std::uint8_t** message, std::size_t* message_len);
void tv_regex_message_free(std::uint8_t* data, std::size_t len);
void tv_regex_free(TvRegex* regex);
// Including group 0, the whole match.
std::size_t tv_regex_group_count(const TvRegex* regex);
// -1 when no group has the name.
std::ptrdiff_t tv_regex_group_number(const TvRegex* regex, const std::uint8_t* name, std::size_t len);

// A matcher is one thread's: it shares the compiled program and owns its scratch space.
TvMatcher* tv_matcher_new(const TvRegex* regex);
void tv_matcher_free(TvMatcher* matcher);
// The leftmost-first match at or after `start`, the text before `start` seen by "^" and "\b".
bool tv_matcher_find_at(TvMatcher* matcher, const std::uint8_t* text, std::size_t len, std::size_t start,
                        std::size_t* match_start, std::size_t* match_end);
// The same, keeping the groups for tv_matcher_group.
bool tv_matcher_captures_at(TvMatcher* matcher, const std::uint8_t* text, std::size_t len, std::size_t start);
bool tv_matcher_group(const TvMatcher* matcher, std::size_t number, std::size_t* group_start,
                      std::size_t* group_end);

// Whether "\b" holds at byte `at` of the text (a character boundary): a word character on one
// side only.
bool tv_regex_word_boundary(const std::uint8_t* text, std::size_t len, std::size_t at);
}
