// Secrets (passwords, tokens, private-key bytes) are overwritten before the memory that held
// them is released, so a later reader of freed memory or a core file finds zeros. OpenSSL's
// cleanse is used because the compiler may not remove it as a dead store.
#pragma once

#include <cstddef>
#include <string>

namespace torvane {

// Overwrites the bytes and empties the string.
void wipe_secret(std::string& text);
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

}  // namespace torvane
