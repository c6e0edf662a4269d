/*
 * Both string forms end in the pointer form, which does the overwriting.
 */
#include "util/secret_wipe.h"

#include <openssl/crypto.h>

namespace torvane {

void wipe_secret(std::string& text) {
  text.resize(text.capacity());  // within the buffer: no reallocation
  wipe_secret(text.data(), text.size());
  text.clear();
}

void reserve_secret(std::string& text, std::size_t size) {
  if (size <= text.capacity()) return;
  std::string bigger;
  bigger.reserve(size);
  bigger.append(text);
  // Wiped only after the copy, since the wipe also empties `text`; the swap then brings the
  // content back.
  wipe_secret(text);
  text.swap(bigger);
}

void wipe_secret(void* data, std::size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace torvane
