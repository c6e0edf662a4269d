/*
 * Walks a PDF dictionary with one cursor, recording raw byte ranges and decoding nothing. The two
 * functions at the end differ only in whether an "N G obj" header must come first. Parsing steps
 * move the shared position past what they accept, and a false result travels up to become a fault
 * with the last key read. Nested values are checked only as far as skipping them needs.
 */
#include "cmd/pdf/pdf_dictionary_scan.h"

namespace torvane {
namespace {

// A reader of a dictionary as qpdf serialised it.
class DictionaryScan {
 public:
  using Entry = DictionaryEntry;
  using Fault = DictionaryFault;

  DictionaryScan(std::string_view file, std::size_t at) : file_(file), pos_(at) {}

  // "N G obj", the object number right at the start.
  bool object_header() {
    // Space is skipped only before the second token, so an offset that points at a gap is refused.
    for (int i = 0; i < 2; ++i) {
      if (i > 0) skip_space();
      if (!regular_token()) return false;
    }
    skip_space();
    return consume("obj");
  }

  // "<<" … ">>".
  std::optional<Fault> read(std::vector<Entry>& entries) {
    skip_space();
    if (!consume("<<")) return Fault{};
    std::string_view key;
    while (true) {
      skip_space();
      if (consume(">>")) return std::nullopt;
      // `key` is still the previous entry's here, or empty before the first.
      if (at_end() || file_[pos_] != '/') return Fault{key};
      const std::size_t key_at = pos_;
      name();
      key = file_.substr(key_at, pos_ - key_at);
      skip_space();
      const std::size_t begin = pos_;
      if (!value(0)) return Fault{key};
      reference_tail();
      entries.push_back(Entry{key, begin, pos_});
    }
  }

 private:
  static bool is_space(char c) { return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
  static bool is_delimiter(char c) { return std::string_view("()<>[]{}/%").find(c) != std::string_view::npos; }
  bool at_end() const { return pos_ >= file_.size(); }

  void skip_space() {
    while (!at_end()) {
      if (is_space(file_[pos_])) {
        ++pos_;
      } else if (file_[pos_] == '%') {
        while (!at_end() && file_[pos_] != '\n' && file_[pos_] != '\r') ++pos_;
      } else {
        break;
      }
    }
  }
  bool consume(std::string_view text) {
    if (file_.substr(pos_, text.size()) != text) return false;
    pos_ += text.size();
    return true;
  }
  bool regular_token() {
    const std::size_t start = pos_;
    while (!at_end() && !is_space(file_[pos_]) && !is_delimiter(file_[pos_])) ++pos_;
    return pos_ > start;
  }
  void name() {
    ++pos_;
    regular_token();
  }
  // After an integer value, " G R" makes it a reference.
  void reference_tail() {
    // For "12 0 R" the value so far is "12", and this takes "0" and "R" as well. For "12 /Root" no
    // token follows, so the position goes back and the value ends right after "12". Containers do
    // without this, as they skip the three tokens one by one.
    const std::size_t saved = pos_;
    skip_space();
    if (regular_token()) {
      skip_space();
      if (consume("R") && (at_end() || is_space(file_[pos_]) || is_delimiter(file_[pos_]))) return;
    }
    pos_ = saved;
  }

  bool value(int depth) {
    // Deeper than any dictionary read here is nested; the bound keeps the recursion short.
    if (depth > 32 || at_end()) return false;
    const char c = file_[pos_];
    if (c == '/') {
      name();
      return true;
    }
    if (c == '(') return literal_string();
    if (c == '<') {
      // Must be tested before the hex string, which also begins with "<".
      if (consume("<<")) return container(">>", depth);
      const auto close = file_.find('>', pos_);
      if (close == std::string_view::npos) return false;
      pos_ = close + 1;
      return true;
    }
    if (c == '[') {
      ++pos_;
      return container("]", depth);
    }
    return regular_token();
  }
  // Arrays and nested dictionaries are both skipped as a plain run of values, without pairing
  // keys. A closer other than `end` fails.
  bool container(std::string_view end, int depth) {
    while (true) {
      skip_space();
      if (consume(end)) return true;
      if (at_end() || file_[pos_] == ']' || file_[pos_] == '>' || file_[pos_] == ')') return false;
      if (!value(depth + 1)) return false;
    }
  }
  // Starts on the "(" itself, so `open` becomes 1 at once. In "(a(b)\))" the depth goes 1, 2, 1,
  // the escaped ")" is stepped over, and the last one brings it to 0.
  bool literal_string() {
    int open = 0;
    while (!at_end()) {
      const char c = file_[pos_++];
      if (c == '\\') {
        ++pos_;
      } else if (c == '(') {
        ++open;
      } else if (c == ')' && --open == 0) {
        return true;
      }
    }
    return false;
  }

  std::string_view file_;
  std::size_t pos_;
};

}  // namespace

// Entries are appended, and those read before a fault remain. Their keys are views into `file`,
// whose bytes must outlive them.
std::optional<DictionaryFault> scan_object_dictionary(std::string_view file, std::size_t at,
                                                      std::vector<DictionaryEntry>& entries) {
  DictionaryScan scan(file, at);
  if (!scan.object_header()) return DictionaryFault{};
  return scan.read(entries);
}

std::optional<DictionaryFault> scan_dictionary(std::string_view file, std::size_t at,
                                               std::vector<DictionaryEntry>& entries) {
  return DictionaryScan(file, at).read(entries);
}

}  // namespace torvane
