/*
 * Strips line breaks from Base64 key text and decodes it, and turns a decoded blob into an owned
 * libssh key by reading the type name at its front.
 */
#include "cmd/ssh/ssh_keys.h"

#include <cstdint>

#include "util/base64.h"

namespace torvane {

Result<std::string> decode_key_base64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  return base64_decode(clean);
}

SshKeyPtr key_from_blob(std::string_view blob) {
  if (blob.size() < 4) return nullptr;
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  // Big-endian length of the type name: 00 00 00 0B gives 11, as for "ssh-ed25519".
  const std::uint32_t length = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                               (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  // Subtracting cannot underflow after the size check above, while 4 + length could wrap in 32
  // bits.
  if (length > blob.size() - 4) return nullptr;
  const std::string name(blob.substr(4, length));
  const ssh_keytypes_e type = ssh_key_type_from_name(name.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return nullptr;
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(base64_encode(blob).c_str(), type, &key) != SSH_OK) return nullptr;
  // Owned before the type check, so a mismatch frees the key on return.
  SshKeyPtr owned(key);
  if (ssh_key_type(key) != type) return nullptr;
  return owned;
}

}  // namespace torvane
