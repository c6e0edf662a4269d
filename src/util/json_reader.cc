#include "util/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/hex.h"
#include "util/json_arena.h"
#include "util/json_tree_builder.h"
#include "util/json_wipe.h"
#include "util/unicode.h"

namespace torvane::json {

// The elements or members of the containers being read, the innermost last. It grows in
// blocks that never move, so a long array is not copied as it grows, and its large blocks come
// from the block store, so they are not faulted in afresh on every read.
template <class T>
class Pending {
 public:
  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() {
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      if (i == 0) {
        std::free(blocks_[i].start);
      } else {
        BlockStore::give(reinterpret_cast<std::byte*>(blocks_[i].start), blocks_[i].bytes);
      }
    }
  }

  std::size_t size() const { return size_; }
  const T& operator[](std::size_t i) const { return *slot(i); }

  void push_back(const T& value) {
    if (size_ == capacity_) grow();
    new (slot(size_)) T(value);
    ++size_;
  }
  // Drops the elements from `count` on; the blocks stay for the next ones.
  void resize(std::size_t count) { size_ = count; }

 private:
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static constexpr std::size_t first = 256;  // in a small block of its own
  static constexpr std::size_t per_block = BlockStore::large / sizeof(T);

  struct Block {
    T* start;
    std::size_t bytes;
  };

  T* slot(std::size_t i) const {
    if (i < first) return blocks_[0].start + i;
    i -= first;
    return blocks_[1 + i / per_block].start + i % per_block;
  }

  void grow() {
    blocks_.reserve(blocks_.size() + 1);
    if (blocks_.empty()) {
      auto* start = static_cast<T*>(std::malloc(first * sizeof(T)));
      if (start == nullptr) throw std::bad_alloc();
      blocks_.push_back({start, first * sizeof(T)});
      capacity_ = first;
      return;
    }
    std::size_t bytes = per_block * sizeof(T);
    std::byte* start = BlockStore::take(bytes);
    blocks_.push_back({reinterpret_cast<T*>(start), bytes});
    capacity_ += per_block;
  }

  std::vector<Block> blocks_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr int end_of_input = -1;

// Copies the plain bytes at `from` to `to` up to the first quote, backslash or byte below
// 0x20, or up to `end`; returns how many. `to` must have 16 bytes of room past what is copied.
// Sets `high` when a copied byte is not ASCII.
std::size_t copy_plain(const char* from, const char* end, char* to, bool& high) {
  const char* p = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  int high_bits = 0;
  while (end - p >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + (p - from)), chunk);
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(chunk, below_space), below_space));
    const int stops = _mm_movemask_epi8(special);
    const int highs = _mm_movemask_epi8(chunk);
    if (stops != 0) {
      const int at = __builtin_ctz(static_cast<unsigned>(stops));
      high = high || (high_bits | (highs & ((1 << at) - 1))) != 0;
      return static_cast<std::size_t>(p - from + at);
    }
    high_bits |= highs;
    p += 16;
  }
  high = high || high_bits != 0;
#endif
  for (; p < end; ++p) {
    const unsigned char b = static_cast<unsigned char>(*p);
    if (b == '"' || b == '\\' || b < 0x20) break;
    to[p - from] = static_cast<char>(b);
    high = high || b >= 0x80;
  }
  return static_cast<std::size_t>(p - from);
}

// Recursive descent; the depth limit bounds the recursion. Error positions follow one rule,
// so that a message points at the same place whatever path found the fault: a fault found
// while looking at a byte ("peek") is reported just after that byte, a fault found after
// consuming bytes just after them.
//
// It builds either a tree (`Out` is NodeFields) or generic values straight away (`Out` is
// Value), so that a text wanted as a generic value is never held as a tree as well.
//
// Of a tree, elements and members being read wait on one stack each and go to the arena,
// exactly sized, when their container closes. Strings are decoded into one region of the
// arena as large as the text (a decoded string is never longer than its text); generic values
// copy each string out of it, so there the region is written again from its start each time.
template <class Out>
class Parser {
  static constexpr bool tree = std::is_same_v<Out, NodeFields>;
  using Document = std::conditional_t<tree, Node, Value>;

 public:
  // Of a `Wiped` reader the arena (where strings are decoded) is wiped as it goes, and so is
  // every generic value it drops.
  explicit Parser(std::string_view text, Storage storage = Storage::Plain)
      : text_(text),
        wipe_(storage == Storage::Wiped),
        builder_(tree ? std::clamp<std::size_t>(text.size() * 4, 4096, std::size_t{256} << 20)
                      : text.size() + 64,
                 storage) {
    strings_ = builder_.arena().allocate_array<char>(text.size() + 32);
  }

  Result<Document> parse_document() {
    Out root;
    bool ok = parse_value(root);
    if (ok && skip_white_space() != end_of_input) ok = fail_peek("trailing characters");
    if (!ok) {
      if constexpr (!tree) {
        if (wipe_) {
          wipe_strings(root);
          for (Value& element : elements_) wipe_strings(element);
        }
      }
      return std::unexpected(std::move(error_));
    }
    if constexpr (tree) {
      return builder_.root(root);
    } else {
      return root;
    }
  }

 private:
  // The place after the first `index` bytes, computed from scratch (used for errors only: a
  // fault may sit on a line break, as a raw LF inside a string does).
  Position position_of_index(std::size_t index) const {
    std::string_view before = text_.substr(0, index);
    std::size_t line_start = before.rfind('\n');
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    std::size_t lines = std::count(before.begin(), before.begin() + line_start, '\n');
    return Position{1 + lines, index - line_start};
  }

  // The place at the current index for nodes: line breaks occur only in white space, where
  // they are counted as they are skipped.
  Place here() const {
    constexpr std::size_t most = std::numeric_limits<std::uint32_t>::max();
    return Place{static_cast<std::uint32_t>(std::min(line_, most)),
                 static_cast<std::uint32_t>(std::min(index_ - line_start_, most))};
  }

  bool fail_at(std::size_t index, const char* message) {
    error_ = Error::at(message, position_of_index(index));
    return false;
  }
  bool fail(const char* message) { return fail_at(index_, message); }
  bool fail_peek(const char* message) {
    return fail_at(std::min(text_.size(), index_ + 1), message);
  }

  int peek() const {
    return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : end_of_input;
  }

  int skip_white_space() {
    while (index_ < text_.size()) {
      char c = text_[index_];
      if (c == '\n') {
        ++line_;
        line_start_ = index_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        break;
      }
      ++index_;
    }
    return peek();
  }

  // The scalars as each form holds them.
  static void set_null(NodeFields& node) { node.kind = Kind::Null; }
  static void set_null(Value& value) { value = nullptr; }
  static void set_bool(NodeFields& node, bool b) {
    node.kind = Kind::Bool;
    node.boolean = b;
  }
  static void set_bool(Value& value, bool b) { value = b; }
  static void set_string(NodeFields& node, std::string_view text) {
    node.kind = Kind::String;
    node.string = text;
  }
  static void set_string(Value& value, std::string_view text) { value = std::string(text); }
  static void set_unsigned(NodeFields& node, std::uint64_t n) {
    node.kind = Kind::Unsigned;
    node.unsigned_integer = n;
  }
  static void set_unsigned(Value& value, std::uint64_t n) { value = n; }
  static void set_integer(NodeFields& node, std::int64_t n) {
    node.kind = Kind::Integer;
    node.integer = n;
  }
  static void set_integer(Value& value, std::int64_t n) { value = n; }
  static void set_float(NodeFields& node, double x) {
    node.kind = Kind::Float;
    node.number = x;
  }
  static void set_float(Value& value, double x) { value = x; }

  bool parse_value(Out& node) {
    int c = skip_white_space();
    if (c == end_of_input) return fail_peek("EOF while parsing a value");
    if constexpr (tree) {
      node.from_text = true;
      node.start = here();
    }
    bool ok = true;
    switch (c) {
      case 'n':
        ++index_;
        ok = parse_ident("ull");
        set_null(node);
        break;
      case 't':
        ++index_;
        ok = parse_ident("rue");
        set_bool(node, true);
        break;
      case 'f':
        ++index_;
        ok = parse_ident("alse");
        set_bool(node, false);
        break;
      case '"': {
        ++index_;
        std::string_view text;
        ok = parse_string(text);
        if (ok) set_string(node, text);
        break;
      }
      case '[':
      case '{':
        if (depth_ == max_depth) return fail_peek("recursion limit exceeded");
        ++depth_;
        ++index_;
        ok = c == '[' ? parse_array(node) : parse_object(node);
        --depth_;
        break;
      default:
        if (c == '-' || is_digit(static_cast<char>(c))) {
          ok = parse_number(node);
        } else {
          return fail_peek("expected value");
        }
    }
    if (!ok) return false;
    if constexpr (tree) node.end = here();
    return true;
  }

  bool parse_ident(std::string_view rest) {
    if (text_.size() - index_ >= rest.size() && text_.compare(index_, rest.size(), rest) == 0) {
      index_ += rest.size();
      return true;
    }
    for (char expected : rest) {
      if (index_ == text_.size()) return fail("EOF while parsing a value");
      char got = text_[index_++];
      if (got != expected) return fail("expected ident");
    }
    return true;
  }

  // Between the items of a list or an object: the closing character ends it, a comma comes
  // before every item but the first; `c` is then the next item's first character.
  enum class Step { Closed, Item, Failed };
  Step next_item(int& c, bool& first, char close, const char* eof_text, const char* expected_text) {
    c = skip_white_space();
    if (c == close) return Step::Closed;
    bool ok = true;
    if (c == ',' && !first) {
      ++index_;
      c = skip_white_space();
    } else if (c == end_of_input) {
      ok = fail_peek(eof_text);
    } else if (first) {
      first = false;
    } else {
      ok = fail_peek(expected_text);
    }
    if (ok && c == close) ok = fail_peek("trailing comma");
    if (ok && c == end_of_input) ok = fail_peek("EOF while parsing a value");
    return ok ? Step::Item : Step::Failed;
  }

  bool parse_array(Out& node) {
    [[maybe_unused]] const std::size_t mark = tree ? items_.size() : elements_.size();
    if constexpr (tree) node.kind = Kind::Array;
    bool first = true;
    while (true) {
      int c = 0;
      const Step step = next_item(c, first, ']', "EOF while parsing a list", "expected `,` or `]`");
      if (step == Step::Closed) break;
      if (step == Step::Failed) return false;
      if constexpr (tree) {
        NodeFields item;
        if (!parse_value(item)) return false;
        items_.push_back(item);
      } else {
        // Read aside: nested lists push onto the same stack, which may move as it grows.
        Value element;
        if (!parse_value(element)) {
          if (wipe_) wipe_strings(element);
          return false;
        }
        elements_.push_back(std::move(element));
      }
    }
    ++index_;  // the ']'
    if constexpr (tree) {
      node.items = builder_.store_nodes(items_, mark, items_.size() - mark);
      items_.resize(mark);
    } else {
      // Exactly sized, as a tree's lists are: a vector grown element by element leaves the
      // heap strewn with the buffers it outgrew, and the value is slower to walk for it.
      node = Value::array();
      auto& elements = node.template get_ref<Value::array_t&>();
      elements.reserve(elements_.size() - mark);
      std::move(elements_.begin() + static_cast<std::ptrdiff_t>(mark), elements_.end(), std::back_inserter(elements));
      elements_.resize(mark);
    }
    return true;
  }

  bool parse_object(Out& node) {
    [[maybe_unused]] const std::size_t mark = members_.size();
    [[maybe_unused]] Value::object_t* members = nullptr;
    if constexpr (tree) {
      node.kind = Kind::Object;
    } else {
      node = Value::object();
      members = &node.template get_ref<Value::object_t&>();
    }
    bool first = true;
    while (true) {
      int c = 0;
      const Step step = next_item(c, first, '}', "EOF while parsing an object", "expected `,` or `}`");
      if (step == Step::Closed) break;
      if (step == Step::Failed) return false;
      if (c != '"') return fail_peek("key must be a string");
      ++index_;
      std::string_view key;
      if (!parse_string(key)) return false;
      [[maybe_unused]] const Place key_end = here();
      // Of generic values the key is copied out before the value's strings reuse the region.
      [[maybe_unused]] std::string key_text;
      if constexpr (!tree) key_text = key;
      c = skip_white_space();
      if (c == end_of_input) return fail_peek("EOF while parsing an object");
      if (c != ':') return fail_peek("expected `:`");
      ++index_;
      if constexpr (tree) {
        TreeBuilder::MemberFields member{key, key_end, {}};
        if (!parse_value(member.value)) return false;
        members_.push_back(member);
      } else {
        // Of a repeated key the last value is kept, read over the one before.
        auto [at, added] = members->try_emplace(std::move(key_text));
        if (!added && wipe_) wipe_strings(at->second);
        if (!parse_value(at->second)) return false;
      }
    }
    ++index_;  // the '}'
    if constexpr (tree) {
      node.members = builder_.store_members(members_, mark, members_.size() - mark);
      members_.resize(mark);
    }
    return true;
  }

  // Called after the opening quote. Plain runs are copied in blocks; escapes are decoded in
  // between.
  bool parse_string(std::string_view& out) {
    char* const start = strings_;
    char* to = start;
    bool high = false;
    const char* const end = text_.data() + text_.size();
    while (true) {
      const std::size_t plain = copy_plain(text_.data() + index_, end, to, high);
      index_ += plain;
      to += plain;
      if (index_ == text_.size()) return fail("EOF while parsing a string");
      const char b = text_[index_++];
      if (b == '"') break;
      if (b != '\\')
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (!parse_escape(to)) return false;
    }
    out = std::string_view(start, static_cast<std::size_t>(to - start));
    if constexpr (tree) strings_ = to;
    // Escapes always give whole characters, so checking the result checks the raw bytes;
    // text without a byte above 0x7F is valid as it stands.
    if (high && !is_valid_utf8(out)) return fail("invalid unicode code point");
    return true;
  }

  bool parse_escape(char*& to) {
    if (index_ == text_.size()) return fail("EOF while parsing a string");
    char c = text_[index_++];
    if (c == 'u') return parse_unicode_escape(to);
    static constexpr std::string_view escaped = "\"\\/bfnrt";
    static constexpr std::string_view decoded = "\"\\/\b\f\n\r\t";
    std::size_t at = escaped.find(c);
    if (at == std::string_view::npos) return fail("invalid escape");
    *to++ = decoded[at];
    return true;
  }

  bool parse_hex4(char32_t& value) {
    if (text_.size() - index_ < 4) {
      index_ = text_.size();
      return fail("EOF while parsing a string");
    }
    value = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
      int digit = hex_digit_value(text_[index_ + k]);
      valid = valid && digit >= 0;
      value = value * 16 + static_cast<char32_t>(std::max(digit, 0));
    }
    index_ += 4;
    return valid || fail("invalid escape");
  }

  // Called after "\u". A surrogate must come as a leading one followed at once by an escaped
  // trailing one; strings are UTF-8, where a lone half has no form.
  bool parse_unicode_escape(char*& to) {
    char32_t first = 0;
    if (!parse_hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (first < 0xD800 || first > 0xDBFF) {
      to = put_utf8(to, first);
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      if (index_ == text_.size()) return fail("EOF while parsing a string");
      if (text_[index_++] != expected) return fail("unexpected end of hex escape");
    }
    char32_t second = 0;
    if (!parse_hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail("lone leading surrogate in hex escape");
    to = put_utf8(to, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    return true;
  }

  bool parse_number(Out& node) {
    std::size_t token_start = index_;
    bool negative = text_[index_] == '-';
    if (negative) ++index_;
    std::size_t digits_start = index_;
    if (index_ == text_.size()) return fail("EOF while parsing a value");
    char lead = text_[index_++];
    // Up to 19 digits the integer is summed as it is scanned; a longer one may not fit and is
    // read again below.
    std::uint64_t magnitude = 0;
    if (lead == '0') {
      if (index_ < text_.size() && is_digit(text_[index_])) return fail_peek("invalid number");
    } else if (is_digit(lead)) {
      magnitude = static_cast<std::uint64_t>(lead - '0');
      while (index_ < text_.size() && is_digit(text_[index_])) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(text_[index_] - '0');
        ++index_;
      }
    } else {
      return fail("invalid number");
    }
    std::size_t integer_end = index_;
    bool is_float = false;
    if (peek() == '.') {
      ++index_;
      std::size_t fraction_start = index_;
      while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
      if (index_ == fraction_start) {
        return fail_peek(index_ < text_.size() ? "invalid number" : "EOF while parsing a value");
      }
      is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++index_;
      if (peek() == '+' || peek() == '-') ++index_;
      if (index_ == text_.size()) return fail("EOF while parsing a value");
      if (!is_digit(text_[index_++])) return fail("invalid number");
      while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
      is_float = true;
    }

    if (!is_float) {
      bool fits = integer_end - digits_start <= 19;
      if (!fits) {
        const char* first = text_.data() + digits_start;
        const char* last = text_.data() + integer_end;
        auto [ptr, ec] = std::from_chars(first, last, magnitude);
        fits = ec == std::errc{} && ptr == last;
      }
      if (fits) {
        constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;  // of INT64_MIN
        if (!negative || magnitude == 0) {
          // "-0" is the integer zero: a negative zero exists only among doubles.
          set_unsigned(node, magnitude);
          return true;
        }
        if (magnitude <= min_magnitude) {
          set_integer(node, magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                       : -static_cast<std::int64_t>(magnitude));
          return true;
        }
      }
      // Outside both integer ranges the integer is read as a double.
    }
    return parse_double(node, token_start, digits_start);
  }

  bool parse_double(Out& node, std::size_t token_start, std::size_t digits_start) {
    const char* first = text_.data() + token_start;
    const char* last = text_.data() + index_;
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      if (overflows(digits_start)) return fail("number out of range");
      value = text_[token_start] == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc{} || ptr != last) {
      return fail("invalid number");  // cannot happen for a token checked above
    }
    set_float(node, value);
    return true;
  }

  // For a number std::from_chars found out of range: whether it is too large (rather than too
  // small), judged by the decimal exponent of its first nonzero digit.
  bool overflows(std::size_t digits_start) const {
    std::string_view token = text_.substr(digits_start, index_ - digits_start);
    std::size_t exponent_at = token.find_first_of("eE");
    std::string_view mantissa = token.substr(0, exponent_at);
    std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    long long magnitude = 0;
    std::size_t nonzero = mantissa.find_first_of("123456789");
    if (nonzero == std::string_view::npos) return false;
    magnitude = nonzero < point ? static_cast<long long>(point - nonzero) - 1
                                : -static_cast<long long>(nonzero - point);
    long long exponent = 0;
    if (exponent_at != std::string_view::npos) {
      std::string_view digits = token.substr(exponent_at + 1);
      bool negative_exponent = !digits.empty() && digits[0] == '-';
      if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
      for (char d : digits) exponent = std::min(exponent * 10 + (d - '0'), 1'000'000'000LL);
      if (negative_exponent) exponent = -exponent;
    }
    return magnitude + exponent > 0;
  }

  std::string_view text_;
  bool wipe_;
  std::size_t index_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t depth_ = 0;
  Error error_;
  TreeBuilder builder_;
  char* strings_;  // where the next decoded string goes
  Pending<NodeFields> items_;
  Pending<TreeBuilder::MemberFields> members_;
  std::vector<Value> elements_;  // of generic values
};

}  // namespace

Result<Node> read_node(std::string_view text) {
  return Parser<NodeFields>(text).parse_document();
}

Result<Node> read_secret_node(std::string_view text) {
  return Parser<NodeFields>(text, Storage::Wiped).parse_document();
}

Result<Value> read_value(std::string_view text) {
  return Parser<Value>(text).parse_document();
}

Result<Value> read_secret_value(std::string_view text) {
  return Parser<Value>(text, Storage::Wiped).parse_document();
}

}  // namespace torvane::json
