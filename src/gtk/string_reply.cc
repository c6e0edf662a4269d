#include "gtk/string_reply.h"

#include <cstring>
#include <optional>

#include "util/hex.h"
#include "util/secret_wipe.h"
#include "util/unicode.h"

namespace torvane {
namespace {

std::optional<unsigned> hex4(const char* p) {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit_value(p[i]);
    if (digit < 0) return std::nullopt;
    value = (value << 4) | static_cast<unsigned>(digit);
  }
  return value;
}

// The code point of the escape at `p` (just after the backslash) and the escape's length; none
// for an escape that is not one of JSON's or a lone surrogate.
struct Escape {
  char32_t code;
  std::size_t length;
};

std::optional<Escape> read_escape(const char* p, const char* end) {
  if (p == end) return std::nullopt;
  switch (*p) {
    case '"': return Escape{U'"', 1};
    case '\\': return Escape{U'\\', 1};
    case '/': return Escape{U'/', 1};
    case 'b': return Escape{U'\b', 1};
    case 'f': return Escape{U'\f', 1};
    case 'n': return Escape{U'\n', 1};
    case 'r': return Escape{U'\r', 1};
    case 't': return Escape{U'\t', 1};
    case 'u': break;
    default: return std::nullopt;
  }
  if (end - p < 5) return std::nullopt;
  auto unit = hex4(p + 1);
  if (!unit) return std::nullopt;
  if (*unit < 0xD800 || *unit > 0xDFFF) return Escape{*unit, 5};
  if (*unit > 0xDBFF || end - p < 11 || p[5] != '\\' || p[6] != 'u') return std::nullopt;
  auto low = hex4(p + 7);
  if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
  return Escape{0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00), 11};
}

// The next backslash or quote from `p`, or `end`.
const char* next_special(const char* p, const char* end) {
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

}  // namespace

bool unquote_json_string(std::string& json) {
  if (json.size() < 2 || json.front() != '"') return false;
  const char* const begin = json.data() + 1;
  const char* const end = json.data() + json.size() - 1;  // the closing quote
  if (*end != '"') return false;
  // First check it all, so that a string that must keep its JSON form is left untouched.
  for (const char* p = next_special(begin, end); p < end; p = next_special(p, end)) {
    if (*p == '"') return false;
    auto escape = read_escape(p + 1, end);
    if (!escape) return false;
    p += 1 + escape->length;
  }
  // Every escape is longer than its UTF-8 text, so the text is written over the JSON in place.
  char* out = json.data();
  for (const char* p = begin; p < end;) {
    const char* stop = next_special(p, end);
    std::memmove(out, p, static_cast<std::size_t>(stop - p));
    out += stop - p;
    if (stop == end) break;
    const Escape escape = *read_escape(stop + 1, end);
    out = put_utf8(out, escape.code);
    p = stop + 1 + escape.length;
  }
  json.resize(static_cast<std::size_t>(out - json.data()));
  return true;
}

namespace {

// The text the bytes keep, wiped at its end when it is a secret.
struct OwnedText {
  std::string text;
  bool secret;
  ~OwnedText() {
    if (secret) wipe_secret(text);
  }
};

}  // namespace

GBytes* owned_bytes(std::string text, bool secret) {
  auto* owned = new OwnedText{std::move(text), secret};
  return g_bytes_new_with_free_func(owned->text.data(), owned->text.size(), +[](gpointer data) {
    delete static_cast<OwnedText*>(data);
  }, owned);
}

}  // namespace torvane
