// Public keys and certificates from their OpenSSH wire form, with the key type taken from the
// key data itself: libssh's Base64 import trusts whatever type it is given.
#pragma once

#include <libssh/libssh.h>

#include <string>
#include <string_view>

#include "util/c_handle.h"
#include "util/error.h"

namespace torvane {

using SshKeyPtr = CHandle<ssh_key_struct, ssh_key_free>;

// Standard Base64 with any CR and LF in it ignored.
Result<std::string> decode_key_base64(std::string_view text);

// A public key or an OpenSSH certificate from its blob; null when the blob is not one.
SshKeyPtr key_from_blob(std::string_view blob);

}  // namespace torvane
