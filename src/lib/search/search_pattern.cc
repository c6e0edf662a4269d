#include "lib/search/search_pattern.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/regex/regex_engine.h"
#include "util/unicode.h"

namespace torvane {
namespace {

// The compiled form may take 4 MiB; the lazily built automaton gets 8 MiB of cache, beyond which
// the engine falls back to its slower linear matcher rather than failing.
constexpr std::size_t kCompiledSizeLimit = 4 * 1024 * 1024;
constexpr std::size_t kAutomatonCacheLimit = 8 * 1024 * 1024;

bool needs_escape(char c) {
  constexpr std::string_view special = "\\.+*?()|[]{}^$#&-~";
  return special.find(c) != std::string_view::npos;
}

std::string escape_literal(std::string_view query) {
  std::string out;
  out.reserve(query.size() * 2);
  for (char c : query) {
    if (needs_escape(c)) out += '\\';
    out += c;
  }
  return out;
}

// The engine names a group only as (?P<name>...); (?<name>...), the spelling most users know,
// becomes that. Escapes and character classes are stepped over, and (?<= and (?<! are left for
// the engine to refuse, as it has no lookbehind.
std::string accept_short_group_names(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 8);
  int class_depth = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    out += c;
    if (c == '\\') {
      if (i + 1 < pattern.size()) out += pattern[++i];
      continue;
    }
    if (c == '[') {
      ++class_depth;
      // A "]" first in a class (after an optional "^") is a literal member.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (class_depth > 0) {
      if (c == ']') --class_depth;
      continue;
    }
    if (c == '(' && pattern.substr(i + 1, 2) == "?<" && i + 3 < pattern.size() && pattern[i + 3] != '=' &&
        pattern[i + 3] != '!') {
      out += "?P<";
      i += 2;
    }
  }
  return out;
}

bool has_word_assertion(std::string_view pattern) {
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    if (pattern[i + 1] == 'b' || pattern[i + 1] == 'B') return true;
    ++i;
  }
  return false;
}

TvRegex* compile_quietly(const std::string& pattern, std::uint32_t flags) {
  TvRegex* engine = nullptr;
  std::uint8_t* message = nullptr;
  std::size_t message_length = 0;
  // A failure leaves `engine` null, which is the answer; its message is not wanted.
  (void)tv_regex_compile(reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size(), flags,
                         kCompiledSizeLimit, kAutomatonCacheLimit, &engine, &message, &message_length);
  tv_regex_message_free(message, message_length);
  return engine;
}

std::size_t previous_char_start(std::string_view text, std::size_t pos) {
  --pos;
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

std::size_t next_char_end(std::string_view text, std::size_t pos) {
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

void append_group(std::string& out, std::string_view name, const MatchWalker& match) {
  const bool numeric = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!numeric) {
    out += match.named_group(name);
    return;
  }
  std::size_t number = 0;
  for (char c : name) {
    number = number * 10 + static_cast<std::size_t>(c - '0');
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

void SearchRegex::Free::operator()(TvRegex* engine) const { tv_regex_free(engine); }

SearchRegex::SearchRegex(Engines engines)
    : engine_(engines.pattern, Free{}),
      resumed_(engines.resumed, Free{}),
      bounded_literal_(engines.bounded_literal) {}

Result<SearchRegex> build_search_regex(const SearchOptions& options) {
  if (scalar_count(options.query) > kQueryMaxChars) {
    return fail(fmt::format("Search text is too long (max {} characters)", kQueryMaxChars));
  }
  std::string pattern = options.use_regex ? accept_short_group_names(options.query) : escape_literal(options.query);
  // The engine's fast automaton cannot judge a Unicode \b and hands a text with any non-ASCII
  // character to its slow matcher. A plain text matches with one length wherever it matches, so
  // \b(?:text)\b matches exactly where the text does with a boundary at both ends: the walker
  // checks the two ends instead.
  const bool bounded_literal = options.whole_word && !options.use_regex;
  if (options.whole_word && options.use_regex) pattern = "\\b(?:" + pattern + ")\\b";
  std::uint32_t flags = kTvRegexMultiLine;
  if (!options.case_sensitive) flags |= kTvRegexCaseInsensitive;
  TvRegex* engine = nullptr;
  std::uint8_t* message = nullptr;
  std::size_t message_length = 0;
  const int rc = tv_regex_compile(reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size(), flags,
                                  kCompiledSizeLimit, kAutomatonCacheLimit, &engine, &message, &message_length);
  if (rc == kTvRegexOk) {
    // Without the resumed form (it cannot fail but by size) the walker does what the engine does.
    TvRegex* resumed = has_word_assertion(pattern) ? compile_quietly("(?s:.)(?:" + pattern + ")", flags) : nullptr;
    return SearchRegex({engine, resumed, bounded_literal});
  }
  if (rc == kTvRegexTooBig) return fail(std::string(kTooComplexText));
  std::string text(reinterpret_cast<const char*>(message), message_length);
  tv_regex_message_free(message, message_length);
  return fail(std::move(text));
}

MatchWalker::MatchWalker(const SearchRegex& regex)
    : regex_(regex),
      matcher_(tv_matcher_new(regex.engine())),
      resumed_(regex.resumed() != nullptr ? tv_matcher_new(regex.resumed()) : nullptr),
      checked_(tv_subject_new()) {}

MatchWalker::~MatchWalker() {
  tv_subject_free(checked_);
  tv_matcher_free(resumed_);
  tv_matcher_free(matcher_);
}

CheckedText::CheckedText(std::string text) : text_(std::move(text)), subject_(tv_subject_new()) {
  if (subject_ != nullptr &&
      tv_subject_set(subject_, reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()) != kTvRegexOk) {
    tv_subject_free(subject_);
    subject_ = nullptr;
  }
}

CheckedText::~CheckedText() { tv_subject_free(subject_); }

Result<void> MatchWalker::start(std::string_view subject, const TvSubject* active, int rc) {
  subject_ = rc == kTvRegexOk ? subject : std::string_view();
  active_ = rc == kTvRegexOk ? active : nullptr;
  pos_ = 0;
  last_end_.reset();
  last_.reset();
  groups_found_ = false;
  done_ = rc != kTvRegexOk;
  if (rc == kTvRegexNotUtf8) return fail(std::string(kSubjectNotUtf8Text));
  // Only a subject the walker failed to make (no memory) answers otherwise.
  if (rc != kTvRegexOk) return fail("The search engine refused the text");
  return {};
}

Result<void> MatchWalker::reset(std::string_view subject) {
  const int rc = tv_subject_set(checked_, reinterpret_cast<const std::uint8_t*>(subject.data()), subject.size());
  return start(subject, checked_, rc);
}

Result<void> MatchWalker::reset(const CheckedText& subject) {
  // A text that could not be checked for want of memory is refused as one that is not UTF-8.
  return start(subject.text_, subject.subject_, subject.subject_ != nullptr ? kTvRegexOk : kTvRegexNotUtf8);
}

std::optional<MatchSpan> MatchWalker::next() {
  while (!done_ && pos_ <= subject_.size()) {
    MatchSpan span;
    if (pos_ > 0 && resumed_ != nullptr) {
      // One character earlier, so that \b and \B at `pos_` see the character before it; the
      // match proper starts after that one character.
      if (tv_matcher_find_at(resumed_, active_, previous_char_start(subject_, pos_), &span.start, &span.end) !=
          kTvRegexOk) {
        break;
      }
      span.start = next_char_end(subject_, span.start);
    } else if (tv_matcher_find_at(matcher_, active_, pos_, &span.start, &span.end) != kTvRegexOk) {
      break;
    }
    if (regex_.bounded_literal() &&
        !(tv_subject_word_boundary(active_, span.start) && tv_subject_word_boundary(active_, span.end))) {
      // A later match may overlap this one, so the search goes on one character further.
      pos_ = next_char_end(subject_, span.start);
      continue;
    }
    if (span.start == span.end && last_end_ == span.start) {
      if (span.start >= subject_.size()) break;
      pos_ = next_char_end(subject_, span.start);
      continue;
    }
    last_end_ = span.end;
    pos_ = span.end;
    last_ = span;
    groups_found_ = false;
    return span;
  }
  done_ = true;
  last_.reset();
  return std::nullopt;
}

// The group numbers of the resumed form are the pattern's own: what it puts in front captures
// nothing.
TvMatcher* MatchWalker::group_matcher() const {
  return last_ && last_->start > 0 && resumed_ != nullptr ? resumed_ : matcher_;
}

bool MatchWalker::find_groups() const {
  if (!last_) return false;
  if (!groups_found_) {
    // Searching again from the match's own start (one character before it, in the resumed form)
    // finds the same match: leftmost-first picks one match per start.
    const bool resumed = group_matcher() != matcher_;
    groups_found_ = tv_matcher_captures_at(group_matcher(), active_,
                                           resumed ? previous_char_start(subject_, last_->start) : last_->start) ==
                    kTvRegexOk;
  }
  return groups_found_;
}

std::string_view MatchWalker::group(std::size_t number) const {
  if (number == 0 && last_) return subject_.substr(last_->start, last_->end - last_->start);
  if (!find_groups()) return {};
  std::size_t start = 0;
  std::size_t end = 0;
  if (!tv_matcher_group(group_matcher(), number, &start, &end)) return {};
  return subject_.substr(start, end - start);
}

std::string_view MatchWalker::named_group(std::string_view name) const {
  const std::ptrdiff_t number =
      tv_regex_group_number(regex_.engine(), reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  if (number < 0) return {};
  return group(static_cast<std::size_t>(number));
}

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
      out += c;
      ++i;
      continue;
    }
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

std::size_t Utf16Cursor::offset(std::size_t byte_offset) {
  units_ += utf16_length(text_.substr(byte_, byte_offset - byte_));
  byte_ = byte_offset;
  return units_;
}

}  // namespace torvane
