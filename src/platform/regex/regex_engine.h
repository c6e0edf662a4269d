// The search engine: Rust's regex crate (engine.rs, a static library built by cargo from
// Debian's crate folder), whose matching time grows linearly with the text. Its syntax and
// error texts are the user's. Every argument is checked: a text that is not UTF-8, a start
// offset past the end or inside a character, or a null pointer is answered with a code, and
// a panic inside the engine is caught there and answered as kTvRegexFault; nothing aborts.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct TvRegex;
struct TvMatcher;
struct TvSubject;

inline constexpr std::uint32_t kTvRegexCaseInsensitive = 1;
inline constexpr std::uint32_t kTvRegexMultiLine = 2;

inline constexpr int kTvRegexOk = 0;
inline constexpr int kTvRegexSyntax = 1;  // *message holds the engine's text
inline constexpr int kTvRegexTooBig = 2;  // the compiled form or the lazy automaton exceeds its limit
inline constexpr int kTvRegexNoMatch = 3;
inline constexpr int kTvRegexNotUtf8 = 4;      // the subject's text was refused as not UTF-8
inline constexpr int kTvRegexBadStart = 5;     // the start offset is past the end or inside a character
inline constexpr int kTvRegexBadArgument = 6;  // a null pointer where an object or an out-place is needed
inline constexpr int kTvRegexFault = 7;        // the engine panicked; the panic went no further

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
// Null when the regex is null.
TvMatcher* tv_matcher_new(const TvRegex* regex);
void tv_matcher_free(TvMatcher* matcher);

// The text searched, checked as UTF-8 once when set, so that searching it from many offsets
// costs one check. A new subject holds the empty text. The bytes stay alive and unchanged
// while the subject holds them.
TvSubject* tv_subject_new();
void tv_subject_free(TvSubject* subject);
// kTvRegexOk, or kTvRegexNotUtf8: the subject then holds no text and every search in it
// answers kTvRegexNotUtf8 until it is set again.
int tv_subject_set(TvSubject* subject, const std::uint8_t* text, std::size_t len);

// The leftmost-first match at or after `start`, the text before `start` seen by "^" and "\b":
// kTvRegexOk with its byte range, kTvRegexNoMatch, or the code refusing the arguments.
int tv_matcher_find_at(TvMatcher* matcher, const TvSubject* subject, std::size_t start, std::size_t* match_start,
                       std::size_t* match_end);
// The same, keeping the groups for tv_matcher_group.
int tv_matcher_captures_at(TvMatcher* matcher, const TvSubject* subject, std::size_t start);
bool tv_matcher_group(const TvMatcher* matcher, std::size_t number, std::size_t* group_start,
                      std::size_t* group_end);

// Whether "\b" holds at byte `at` of the subject's text: a word character on one side only.
// False where `at` is no character boundary of it.
bool tv_subject_word_boundary(const TvSubject* subject, std::size_t at);
}
