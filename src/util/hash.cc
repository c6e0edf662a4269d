/*
 * Computes SHA-256, SHA-1 and HMAC values through OpenSSL, and adds big-endian integer encoding
 * and an FNV-1a hash done by hand. The one-shot digests and the HMACs each go through a template
 * that checks both the library's answer and the length it wrote; the streaming hasher checks its
 * own context in the same way. A failed OpenSSL call ends the process in digest_failed, so callers
 * get no error to handle. The digest implementations are looked up once and then reused.
 */
#include "util/hash.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "util/hex.h"

namespace torvane {

namespace {

// The digest calls fail only when memory runs out or the default provider is missing; a wrong
// digest would be worse than stopping.
[[noreturn]] void digest_failed(const char* what) {
  std::fprintf(stderr, "torvane: %s failed\n", what);
  std::abort();
}

// N must match the output size of `md`: OpenSSL writes the digest into the array before the length
// is compared here.
template <std::size_t N>
std::array<std::uint8_t, N> digest_whole(const EVP_MD* md, std::string_view data, const char* what) {
  std::array<std::uint8_t, N> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr) != 1 ||
      length != N) {
    digest_failed(what);
  }
  return digest;
}

// The implementations fetched once: a digest by EVP_sha256() looks its provider up again on
// every call, under the library's global lock, which costs more than hashing a short input.
const EVP_MD* fetched(const char* name, const EVP_MD* fallback) {
  // The fetched reference is held by the statics below until the process ends, so nothing frees
  // it.
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : fallback;
}

const EVP_MD* sha256_md() {
  // A function-local static is set up once, even when several threads make the first call
  // together.
  static const EVP_MD* const md = fetched("SHA256", EVP_sha256());
  return md;
}

const EVP_MD* sha1_md() {
  static const EVP_MD* const md = fetched("SHA1", EVP_sha1());
  return md;
}

}  // namespace

Sha256Digest sha256(std::string_view data) { return digest_whole<32>(sha256_md(), data, "SHA-256"); }

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

Sha1Digest sha1(std::string_view data) { return digest_whole<20>(sha1_md(), data, "SHA-1"); }

namespace {

template <class Digest>
Digest hmac(const EVP_MD* md, const char* name, std::string_view key, std::string_view data) {
  Digest digest{};
  unsigned int length = 0;
  // HMAC() wants a non-null key pointer even for an empty key.
  static const unsigned char empty = 0;
  const auto* key_bytes = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
  if (HMAC(md, key_bytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(),
           &length) == nullptr ||
      length != digest.size()) {
    digest_failed(name);
  }
  return digest;
}

}  // namespace

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  return hmac<Sha256Digest>(sha256_md(), "HMAC-SHA-256", key, data);
}

Sha1Digest hmac_sha1(std::string_view key, std::string_view data) {
  return hmac<Sha1Digest>(sha1_md(), "HMAC-SHA-1", key, data);
}

std::uint64_t fnv1a_64(std::string_view data) {
  // Empty input returns this start value unchanged. The xor comes before the multiplication in
  // FNV-1a; swapping the two would change the names derived from it.
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : data) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

void append_u32_be(std::string& out, std::uint32_t value) {
  // Highest byte first: 0x01020304 is shifted by 24, 16, 8 and 0 and appends 01 02 03 04, the cast
  // keeping the low eight bits each time.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

void append_u64_be(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

void release_digest_context(EVP_MD_CTX* context) { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), sha256_md(), nullptr) != 1) {
    digest_failed("SHA-256");
  }
}

Sha256& Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(context_.get(), data.data(), data.size()) != 1) digest_failed("SHA-256");
  return *this;
}

Sha256& Sha256::update_u32_be(std::uint32_t value) {
  std::string bytes;
  append_u32_be(bytes, value);
  return update(bytes);
}

Sha256& Sha256::update_u64_be(std::uint64_t value) {
  std::string bytes;
  append_u64_be(bytes, value);
  return update(bytes);
}

Sha256& Sha256::update_length_prefixed(std::string_view part) {
  // The fixed eight-byte length keeps the boundaries between parts in the hash: "ab" then "c"
  // differs from "a" then "bc", though the joined text is the same.
  return update_u64_be(part.size()).update(part);
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  // The context is set up again at once, so the next message can use it without a new allocation.
  if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != digest.size() ||
      EVP_DigestInit_ex(context_.get(), sha256_md(), nullptr) != 1) {
    digest_failed("SHA-256");
  }
  return digest;
}

}  // namespace torvane
