#include "util/secret_wipe.h"

#include <openssl/crypto.h>

namespace torvane {

void wipe_secret(std::string& text) {
  wipe_secret(text.data(), text.size());
  text.clear();
}

void wipe_secret(void* data, std::size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace torvane
