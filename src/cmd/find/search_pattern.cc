/*
 * Compiles search options into a PCRE2 pattern, walks its matches through a text and fills in
 * replacement templates. A literal query is escaped and a whole-word one wrapped in boundaries, so
 * one engine serves each kind of search. After a reset, repeated calls to next() move forward by
 * byte offsets until none is left; the groups and the template expansion read the latest match, so
 * they must be used before the following call. A separate cursor turns rising byte offsets into
 * UTF-16 units.
 */
#include "cmd/find/search_pattern.h"

// Must stand before the include: it makes the unsuffixed PCRE2 names mean the 8-bit library, whose
// offsets count bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

#include <fmt/format.h>

#include "util/unicode.h"

namespace torvane {
namespace {

// The engine's limits stand in for linear-time matching: a pathological pattern on a long text
// stops with an error instead of running for hours.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;
// PCRE2 takes this limit in kibibytes, so the value is 8 MiB, while the JIT stack sizes below are
// in bytes.
constexpr std::uint32_t kHeapLimitKib = 8 * 1024;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 8 * 1024 * 1024;

// A word character for whole-word search: letters, marks (so a word may end in a combining
// accent), decimal digits, connector punctuation and the joiners.
constexpr std::string_view kWordClass = R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}])";

// Holds where a word ends (word character behind, none ahead) or where one starts. For "cat" in
// "cat," it holds at 0 and 3; in "cats" position 3 has word characters on both sides, so the match
// is refused.
std::string word_boundary() {
  const std::string w(kWordClass);
  return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
}

bool needs_escape(char c) {
  constexpr std::string_view special = "\\.+*?()|[]{}^$#&-~";
  return special.find(c) != std::string_view::npos;
}

// "a.b" becomes "a\.b". Each byte yields at most two, so the reserve suffices, and since only
// ASCII bytes are escaped, multi-byte characters stay whole.
std::string escape_literal(std::string_view query) {
  std::string out;
  out.reserve(query.size() * 2);
  for (char c : query) {
    if (needs_escape(c)) out += '\\';
    out += c;
  }
  return out;
}

std::string engine_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (length < 0) return fmt::format("regular expression error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

bool is_limit_error(int code) {
  return code == PCRE2_ERROR_MATCHLIMIT || code == PCRE2_ERROR_DEPTHLIMIT || code == PCRE2_ERROR_HEAPLIMIT ||
         code == PCRE2_ERROR_JIT_STACKLIMIT || code == PCRE2_ERROR_NOMEMORY;
}

// Needs `pos` inside the text. It steps one byte and then over the continuation bytes: from 0 in
// "é" it gives 2.
std::size_t next_char_end(std::string_view text, std::size_t pos) {
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A name made only of digits is a group number, anything else a group name: "10" is group 10,
// while "1x" is looked up as a name. Groups that are absent or took no part add nothing.
void append_group(std::string& out, std::string_view name, const MatchWalker& match) {
  const bool numeric = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!numeric) {
    out += match.named_group(name);
    return;
  }
  std::size_t number = 0;
  for (char c : name) {
    number = number * 10 + static_cast<std::size_t>(c - '0');
    // Checked after each digit, so a long run of digits returns before the number can overflow.
    if (number > 65'535) return;  // beyond any group the engine can have
  }
  out += match.group(number);
}

}  // namespace

json::Read<SearchOptions> read_search_options(const json::Node& node) {
  static const json::RecordFields<SearchOptions> record_fields{
      .name = "SearchOptions",
      .fields = {json::field("query", &SearchOptions::query, json::Presence::Required),
                 json::field("caseSensitive", &SearchOptions::case_sensitive, json::Presence::Required),
                 json::field("wholeWord", &SearchOptions::whole_word, json::Presence::Required),
                 json::field("useRegex", &SearchOptions::use_regex, json::Presence::Required)},
      .array_form = json::ArrayForm::Accepted,
  };
  return json::read_record(node, record_fields);
}

void SearchRegex::Free::operator()(pcre2_real_code_8* code) const { pcre2_code_free(code); }

SearchRegex::SearchRegex(pcre2_real_code_8* code) : code_(code, Free{}) {}

Result<SearchRegex> build_search_regex(const SearchOptions& options) {
  // The limit counts characters rather than bytes and is applied before any pattern is built.
  if (scalar_count(options.query) > kQueryMaxChars) {
    return fail(fmt::format("Search text is too long (max {} characters)", kQueryMaxChars));
  }
  std::string pattern = options.use_regex ? options.query : escape_literal(options.query);
  if (options.whole_word) {
    const std::string boundary = word_boundary();
    // The inner group keeps alternatives together: without it "a|b" would get the left boundary
    // only on "a" and the right one only on "b".
    pattern = boundary + "(?:" + pattern + ")" + boundary;
  }
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MULTILINE;
  if (!options.case_sensitive) flags |= PCRE2_CASELESS;
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  // Only "\n" ends a line for ^, $ and the dot; a "\r" before it is an ordinary character of the
  // line.
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error,
                                   &error_offset, context);
  // Freed before the result is looked at, so the failure paths release it too.
  pcre2_compile_context_free(context);
  if (code == nullptr) {
    if (error == PCRE2_ERROR_PATTERN_TOO_LARGE || error == PCRE2_ERROR_HEAP_FAILED) return fail(std::string(kTooComplexText));
    return fail(engine_message(error));
  }
  // Without JIT (not built, or out of executable memory) the interpreter gives the same matches.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return SearchRegex(code);
}

MatchWalker::MatchWalker(const SearchRegex& regex) : regex_(regex) {
  data_ = pcre2_match_data_create_from_pattern(regex.code(), nullptr);
  context_ = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(context_, kMatchLimit);
  pcre2_set_depth_limit(context_, kDepthLimit);
  pcre2_set_heap_limit(context_, kHeapLimitKib);
  jit_stack_ = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
  // Without a stack of its own, JIT matching falls back to PCRE2's small default one.
  if (jit_stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, jit_stack_);
}

MatchWalker::~MatchWalker() {
  if (jit_stack_ != nullptr) pcre2_jit_stack_free(jit_stack_);
  pcre2_match_context_free(context_);
  pcre2_match_data_free(data_);
}

// Only a view is kept, so the text must stay alive and unchanged while matches and groups are
// read. Clearing the last end keeps an empty match in the new text from being compared with the
// old text's position.
void MatchWalker::reset(std::string_view subject) {
  subject_ = subject;
  pos_ = 0;
  last_end_.reset();
  done_ = false;
}

// An empty match where the previous match ended is skipped, since otherwise the walk would stay in
// place. "a*" on "baab" gives 0-0, 1-3 and 4-4: the empty matches found again at 0 and at 3 are
// passed over.
Result<std::optional<MatchSpan>> MatchWalker::next() {
  while (!done_ && pos_ <= subject_.size()) {
    // The subject was validated once; checking it again from every offset would be quadratic.
    const int rc = pcre2_match(regex_.code(), reinterpret_cast<PCRE2_SPTR>(subject_.data()), subject_.size(), pos_,
                               PCRE2_NO_UTF_CHECK, data_, context_);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      // Set before failing, so a further call gives none instead of running the same match again.
      done_ = true;
      if (is_limit_error(rc)) return fail(std::string(kTooComplexText));
      return fail(engine_message(rc));
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_);
    MatchSpan span{ovector[0], ovector[1]};
    // \K in a lookahead can put the start after the end; such a match is reported as empty.
    if (span.start > span.end) span.start = span.end;
    if (span.start == span.end && last_end_ == span.start) {
      if (span.start >= subject_.size()) break;
      // Moves by a whole character, because in UTF mode a match must start on a character
      // boundary.
      pos_ = next_char_end(subject_, span.start);
      continue;
    }
    last_end_ = span.end;
    pos_ = span.end;
    return std::optional<MatchSpan>(span);
  }
  done_ = true;
  return std::optional<MatchSpan>();
}

// Group n has its start and end at 2n and 2n + 1, so group 2 is read from entries 4 and 5. A
// number the pattern lacks, or a group left unset by the match, gives an empty view.
std::string_view MatchWalker::group(std::size_t number) const {
  if (number >= pcre2_get_ovector_count(data_)) return {};
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_);
  const PCRE2_SIZE start = ovector[2 * number];
  const PCRE2_SIZE end = ovector[2 * number + 1];
  if (start == PCRE2_UNSET || end == PCRE2_UNSET || start > end) return {};
  return subject_.substr(start, end - start);
}

std::string_view MatchWalker::named_group(std::string_view name) const {
  // PCRE2 wants a NUL-terminated name, which a view does not promise.
  const std::string key(name);
  const int number = pcre2_substring_number_from_name(regex_.code(), reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (number < 0) return {};
  return group(static_cast<std::size_t>(number));
}

// With groups "ab" and "c", "$1-${2}x$$" gives "ab-cx$". A dollar that starts no reference is
// copied as it stands.
std::string expand_template(std::string_view replacement, const MatchWalker& match) {
  std::string out;
  std::size_t i = 0;
  while (i < replacement.size()) {
    const char c = replacement[i];
    if (c != '$' || i + 1 >= replacement.size()) {
      out += c;
      ++i;
      continue;
    }
    const char after = replacement[i + 1];
    if (after == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (after == '{') {
      const std::size_t close = replacement.find('}', i + 2);
      const std::string_view name =
          close == std::string_view::npos ? std::string_view() : replacement.substr(i + 2, close - i - 2);
      if (close != std::string_view::npos && !name.empty()) {
        append_group(out, name, match);
        i = close + 1;
        continue;
      }
      // With no closing brace or an empty name only the dollar is copied, and scanning resumes at
      // the brace, so "${}" comes out unchanged.
      out += c;
      ++i;
      continue;
    }
    // Takes the longest run of name characters: "$1st" asks for a group named "1st", while
    // "${1}st" is group 1 followed by "st".
    std::size_t end = i + 1;
    while (end < replacement.size() && is_name_char(replacement[end])) ++end;
    if (end == i + 1) {
      out += c;
      ++i;
      continue;
    }
    append_group(out, replacement.substr(i + 1, end - i - 1), match);
    i = end;
  }
  return out;
}

// Counts only the text since the last call, so a whole walk stays linear; offsets must therefore
// not go down. In "é😀x" offset 2 gives 1 and offset 6 gives 3.
std::size_t Utf16Cursor::offset(std::size_t byte_offset) {
  units_ += utf16_length(text_.substr(byte_, byte_offset - byte_));
  byte_ = byte_offset;
  return units_;
}

}  // namespace torvane
