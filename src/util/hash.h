// Digests over OpenSSL: SHA-256 (whole and streaming), SHA-1 and HMAC-SHA-256, plus the
// big-endian length prefixes used when several parts are hashed as one unambiguous message;
// and FNV-1a for short stable names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/c_handle.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header

namespace torvane {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Sha256Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);  // lowercase
Sha1Digest sha1(std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);
Sha1Digest hmac_sha1(std::string_view key, std::string_view data);  // OpenSSH hashed host names

// 64-bit FNV-1a: a short name that stays the same from run to run for the same text (a folder's
// cache or socket name). Not a digest: anyone can make two texts with one name.
std::uint64_t fnv1a_64(std::string_view data);

// Appends `value` in big-endian byte order.
void append_u32_be(std::string& out, std::uint32_t value);
void append_u64_be(std::string& out, std::uint64_t value);

// EVP_MD_CTX_free, reached through this so that the header needs no OpenSSL one.
void release_digest_context(::evp_md_ctx_st* context);

// Streaming SHA-256. finish() returns the digest and starts a new, empty hash. A moved-from
// object may only be assigned to or destroyed.
class Sha256 {
 public:
  Sha256();

  Sha256& update(std::string_view data);
  Sha256& update_u32_be(std::uint32_t value);
  Sha256& update_u64_be(std::uint64_t value);
  // The part's length as a u64 in big-endian order, then the part.
  Sha256& update_length_prefixed(std::string_view part);

  Sha256Digest finish();

 private:
  CHandle<::evp_md_ctx_st, release_digest_context> context_;
};

}  // namespace torvane
