// Public keys and certificates from their OpenSSH wire form, with the key type taken from the
// key data itself: libssh's Base64 import trusts whatever type it is given.
#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace torvane {

struct SshKeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using SshKeyPtr = std::unique_ptr<ssh_key_struct, SshKeyFree>;

// Standard Base64 with any CR and LF in it ignored.
Result<std::string> decode_key_base64(std::string_view text);

// A public key or an OpenSSH certificate from its blob; null when the blob is not one.
SshKeyPtr key_from_blob(std::string_view blob);

}  // namespace torvane
