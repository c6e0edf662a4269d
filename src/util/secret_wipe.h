// Secrets (passwords, tokens, private-key bytes) are overwritten before the memory that held
// them is released, so a later reader of freed memory or a core file finds zeros. OpenSSL's
// cleanse is used because the compiler may not remove it as a dead store.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace torvane {

// Overwrites the string's whole buffer, not only its text (a shrink, or a move out of a short
// string, leaves bytes past the end), and empties it.
void wipe_secret(std::string& text);
// Makes room for `size` bytes without leaving the text in a freed buffer: a growing string
// would otherwise let go of its old buffer unwiped.
void reserve_secret(std::string& text, std::size_t size);
// Overwrites `size` bytes at `data`.
void wipe_secret(void* data, std::size_t size);

// Wipes the string it watches when the scope ends, on every way out.
class WipeAtExit {
 public:
  explicit WipeAtExit(std::string& text) : text_(text) {}
  WipeAtExit(const WipeAtExit&) = delete;
  WipeAtExit& operator=(const WipeAtExit&) = delete;
  ~WipeAtExit() { wipe_secret(text_); }

 private:
  std::string& text_;
};

// A secret's text that is wiped wherever it goes: when it is destroyed or assigned over, and in
// the object it is moved from, since a short text lives inside the object and a move of a
// std::string leaves its bytes there. A move therefore copies and wipes the source.
class SecretText {
 public:
  SecretText() = default;
  // Implicit: a secret is made from its text. A text moved in is wiped where it was.
  SecretText(std::string&& text) : text_(text) { wipe_secret(text); }
  SecretText(const std::string& text) : text_(text) {}
  SecretText(const char* text) : text_(text) {}
  SecretText(const SecretText& other) = default;
  SecretText(SecretText&& other) : text_(other.text_) { wipe_secret(other.text_); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe_secret(text_);
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) {
    if (this != &other) {
      *this = static_cast<const SecretText&>(other);
      wipe_secret(other.text_);
    }
    return *this;
  }
  ~SecretText() { wipe_secret(text_); }

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  // Overwrites the bytes and empties the text now rather than at the end.
  void wipe() { wipe_secret(text_); }

  friend bool operator==(const SecretText& a, const SecretText& b) = default;
  friend bool operator==(const SecretText& a, std::string_view b) { return a.text_ == b; }
  friend bool operator==(const SecretText& a, const char* b) { return a.text_ == b; }
  friend bool operator==(const SecretText& a, const std::string& b) { return a.text_ == b; }

 private:
  std::string text_;
};

}  // namespace torvane
