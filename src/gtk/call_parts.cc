/*
 * Rebuilds a call's argument object from a body holding the JSON of the short arguments followed
 * by the raw bytes of the long ones. A first pass over the layout checks that the sizes cover the
 * body exactly; only then is the head parsed and each part added under its key.
 */
#include "gtk/call_parts.h"

#include <charconv>
#include <optional>
#include <vector>

#include "util/hex.h"
#include "util/unicode.h"

namespace torvane {
namespace {

constexpr char kMalformed[] = "malformed call parts";

std::optional<std::size_t> read_size(std::string_view text) {
  std::size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end is compared too: "12x" is
  // refused, not read as 12.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// encodeURIComponent undone.
std::optional<std::string> unescape_key(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: "a%3B" gives "a;", while "a%3" is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit_value(text[i + 1]), low = hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

struct Part {
  std::string key;
  std::size_t size;
};

}  // namespace

Result<json::Value> join_call_parts(std::string body, std::string_view layout) {
  std::size_t head = 0;
  std::vector<Part> parts;
  std::size_t total = 0;
  // `start` passes the layout's size only after the last item, so an empty layout still yields one
  // empty item, which is refused as a size.
  for (std::size_t start = 0, index = 0; start <= layout.size(); ++index) {
    std::size_t end = layout.find(';', start);
    if (end == std::string_view::npos) end = layout.size();
    const std::string_view item = layout.substr(start, end - start);
    start = end + 1;
    std::optional<std::size_t> size;
    if (index == 0) {
      size = read_size(item);
      if (size) head = *size;
    } else if (std::size_t eq = item.find('='); eq != std::string_view::npos) {
      const std::string_view given = item.substr(eq + 1);
      // "*" takes all bytes not yet claimed and is accepted only in the last item: with a body of
      // 70008 bytes, 8;a=* gives `a` 70000.
      size = given == "*" && start > layout.size() ? std::optional<std::size_t>(body.size() - total) : read_size(given);
      auto key = unescape_key(item.substr(0, eq));
      if (!key || !is_valid_utf8(*key)) return fail(kMalformed);
      if (size) parts.push_back(Part{std::move(*key), *size});
    }
    // `total` never exceeds the body's size, so this subtraction cannot wrap, whereas adding a
    // huge size to `total` could.
    if (!size || *size > body.size() - total) return fail(kMalformed);
    total += *size;
  }
  if (total != body.size()) return fail(kMalformed);
  auto value = json::read_value(std::string_view(body).substr(0, head));
  if (!value) return fail(value.error().placed_text());
  if (!value->is_object()) return fail(kMalformed);
  std::size_t offset = head;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    const std::string_view bytes = std::string_view(body).substr(offset, part.size);
    // Earlier parts are already in the object, so this refuses a key given twice as well as one
    // that is also in the head.
    if (value->contains(part.key) || !is_valid_utf8(bytes)) return fail(kMalformed);
    if (i + 1 < parts.size()) {
      (*value)[part.key] = std::string(bytes);
    } else {
      // The last part keeps the body's own pages (fresh ones are dear): moved down in place.
      body.erase(0, offset);
      (*value)[part.key] = std::move(body);
    }
    offset += part.size;
  }
  return std::move(*value);
}

}  // namespace torvane
