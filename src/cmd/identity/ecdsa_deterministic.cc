/*
 * Derives P-256 public points and makes ECDSA signatures that come out identical whenever the key
 * and message are the same. Signing hashes the message, seeds a nonce generator with the scalar
 * and the digest, draws candidates until one gives a non-zero r and s, then DER-encodes the pair.
 * Both public operations first reject scalars outside 1..n-1, and the same test filters the
 * nonces. Numbers are 32-byte big-endian arrays in the HMAC steps and OpenSSL BIGNUMs in the curve
 * arithmetic.
 */
#include "cmd/identity/ecdsa_deterministic.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include "util/c_handle.h"
#include "util/hash.h"
#include "util/secret_wipe.h"

namespace torvane {

namespace {

using Bn = CHandle<BIGNUM, BN_clear_free>;
using BnCtx = CHandle<BN_CTX, BN_CTX_free>;
using Group = CHandle<EC_GROUP, EC_GROUP_free>;
using Point = CHandle<EC_POINT, EC_POINT_clear_free>;

// OPENSSL_free is a macro, so it cannot be a template argument; this function gives CHandle
// something to name.
void openssl_free(void* memory) { OPENSSL_free(memory); }

// The group order n of P-256.
constexpr P256Scalar kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                              0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

Group p256_group() { return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

// Returns an empty handle when allocation or conversion fails, so callers must test it before use.
// The constant-time flag makes OpenSSL choose code paths whose timing does not depend on the
// value, which matters for the private key and the nonce.
Bn secret_bn(const std::uint8_t* bytes, std::size_t size) {
  Bn bn(BN_secure_new());
  if (bn && BN_bin2bn(bytes, static_cast<int>(size), bn.get()) == nullptr) bn.reset();
  if (bn) BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

// Big-endian comparison of two 32-byte numbers.
int compare(const P256Scalar& a, const P256Scalar& b) {
  // The most significant byte comes first, so the first difference decides: 0x01 followed by zeros
  // is greater than 0x00 followed by 0xFF bytes.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

std::string as_text(const P256Scalar& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

P256Scalar as_scalar(const Sha256Digest& digest) {
  P256Scalar out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = digest[i];
  return out;
}

// The HMAC-DRBG of RFC 6979 section 3.2 for qlen = hlen = 256: every candidate it yields is a
// 32-byte string read as a number; the caller skips those outside [1, n-1].
class NonceGenerator {
 public:
  NonceGenerator(const P256Scalar& d, const P256Scalar& h1) {
    v_.fill(0x01);
    k_.fill(0x00);
    // bits2octets(h1) = h1 mod n; since h1 < 2n one subtraction suffices.
    P256Scalar reduced = h1;
    if (compare(reduced, kOrder) >= 0) {
      // Schoolbook subtraction from the last byte up. For example 0x10 - 0x51 gives -65, so 191 is
      // stored and 1 is borrowed from the next byte. No borrow is left at the end because reduced
      // >= n here.
      int borrow = 0;
      for (int i = 31; i >= 0; --i) {
        int value = reduced[i] - kOrder[i] - borrow;
        borrow = value < 0 ? 1 : 0;
        reduced[i] = static_cast<std::uint8_t>(value + (borrow ? 256 : 0));
      }
    }
    // Both halves are exactly 32 bytes, leading zeros included. Dropping a zero would change the
    // HMAC input and with it every nonce.
    std::string seed = as_text(d) + as_text(reduced);
    // The two rounds must run in this order with separators 0 and 1, each mixing in key and
    // digest. Another order would still yield nonces, but not those of the RFC.
    reseed('\x00', seed);
    reseed('\x01', seed);
    wipe_secret(seed.data(), seed.size());
    wipe_secret(reduced.data(), reduced.size());
  }
  ~NonceGenerator() {
    wipe_secret(v_.data(), v_.size());
    wipe_secret(k_.data(), k_.size());
  }

  P256Scalar next() {
    // The constructor leaves K and V ready for the first candidate. A later call means the
    // previous one was rejected, so the state moves on first, with a zero separator and no seed.
    if (started_) reseed('\x00', {});
    started_ = true;
    v_ = as_scalar(hmac_sha256(as_text(k_), as_text(v_)));
    return v_;
  }

 private:
  void reseed(char separator, const std::string& seed) {
    std::string input = as_text(v_);
    input.push_back(separator);
    input += seed;
    // K is replaced before V, and the new V is computed under the new K. The input was built from
    // the old V, so swapping the two updates would break the sequence.
    k_ = as_scalar(hmac_sha256(as_text(k_), input));
    wipe_secret(input.data(), input.size());
    v_ = as_scalar(hmac_sha256(as_text(k_), as_text(v_)));
  }

  P256Scalar v_;
  P256Scalar k_;
  bool started_ = false;
};

}  // namespace

// Zero is tested apart because the comparison alone would let it through; d = n fails and d = n-1
// passes.
bool p256_scalar_valid(const P256Scalar& d) {
  bool zero = true;
  for (auto byte : d) zero = zero && byte == 0;
  return !zero && compare(d, kOrder) < 0;
}

Result<std::string> p256_public_point(const P256Scalar& d) {
  if (!p256_scalar_valid(d)) return fail("invalid P-256 private key");
  auto group = p256_group();
  BnCtx ctx(BN_CTX_new());
  Bn scalar = secret_bn(d.data(), d.size());
  if (!group || !ctx || !scalar) return fail("out of memory");
  Point point(EC_POINT_new(group.get()));
  // Passing the scalar in the first position with no second point multiplies the curve's base
  // point.
  if (!point || EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, ctx.get()) != 1) {
    return fail("P-256 point multiplication failed");
  }
  // One format byte plus two 32-byte coordinates make 65; any other returned length, including 0
  // on error, counts as failure.
  std::string out(65, '\0');
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(out.data()), out.size(),
                         ctx.get()) != out.size()) {
    return fail("P-256 point encoding failed");
  }
  return out;
}

Result<std::string> ecdsa_p256_sign_deterministic(const P256Scalar& d, std::string_view message) {
  if (!p256_scalar_valid(d)) return fail("invalid P-256 private key");
  const Sha256Digest digest = sha256(message);
  auto group = p256_group();
  BnCtx ctx(BN_CTX_new());
  Bn private_key = secret_bn(d.data(), d.size());
  Bn order(BN_new());
  Bn e(BN_new());
  Bn exponent(BN_new());
  Bn r(BN_new());
  Bn s(BN_secure_new());
  Bn x(BN_new());
  if (!group || !ctx || !private_key || !order || !e || !exponent || !r || !s || !x) {
    return fail("out of memory");
  }
  BN_bin2bn(kOrder.data(), static_cast<int>(kOrder.size()), order.get());
  // e = H mod n: the digest is as long as n, so the number is at most one n too large.
  BN_bin2bn(digest.data(), static_cast<int>(digest.size()), e.get());
  if (BN_cmp(e.get(), order.get()) >= 0) BN_sub(e.get(), e.get(), order.get());
  // The exponent n-2 stays the same across retries, so it is built once before the loop.
  BN_copy(exponent.get(), order.get());
  BN_sub_word(exponent.get(), 2);
  Point point(EC_POINT_new(group.get()));
  if (!point) return fail("out of memory");

  NonceGenerator nonces(d, as_scalar(digest));
  for (;;) {
    P256Scalar candidate = nonces.next();
    // A rejected candidate must not be reduced mod n, as that would favour small nonces; the next
    // draw advances the generator instead.
    if (!p256_scalar_valid(candidate)) continue;
    Bn k = secret_bn(candidate.data(), candidate.size());
    wipe_secret(candidate.data(), candidate.size());
    Bn k_inverse(BN_secure_new());
    if (!k || !k_inverse) return fail("out of memory");
    BN_set_flags(k_inverse.get(), BN_FLG_CONSTTIME);
    // r = x(kG) mod n
    if (EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), nullptr, ctx.get()) != 1 ||
        BN_nnmod(r.get(), x.get(), order.get(), ctx.get()) != 1) {
      return fail("ECDSA signing failed");
    }
    // The x coordinate is taken modulo the field prime, which is larger than n, hence the
    // reduction above. A zero r would remove the private key from s, so another nonce is drawn.
    if (BN_is_zero(r.get())) continue;
    // k^-1 = k^(n-2) mod n (n is prime), then s = k^-1 (e + r d) mod n.
    if (BN_mod_exp_mont_consttime(k_inverse.get(), k.get(), exponent.get(), order.get(), ctx.get(),
                                  nullptr) != 1 ||
        BN_mod_mul(s.get(), r.get(), private_key.get(), order.get(), ctx.get()) != 1 ||
        BN_mod_add(s.get(), s.get(), e.get(), order.get(), ctx.get()) != 1 ||
        BN_mod_mul(s.get(), s.get(), k_inverse.get(), order.get(), ctx.get()) != 1) {
      return fail("ECDSA signing failed");
    }
    if (BN_is_zero(s.get())) continue;
    break;
  }

  CHandle<ECDSA_SIG, ECDSA_SIG_free> signature(ECDSA_SIG_new());
  if (!signature) return fail("out of memory");
  // ECDSA_SIG_set0 takes ownership of what it is given, while r and s stay with their own handles,
  // so it gets duplicates. They are released only after it succeeds; on failure the handles still
  // free them.
  Bn r_copy(BN_dup(r.get()));
  Bn s_copy(BN_dup(s.get()));
  if (!r_copy || !s_copy || ECDSA_SIG_set0(signature.get(), r_copy.get(), s_copy.get()) != 1) {
    return fail("out of memory");
  }
  r_copy.release();  // the signature owns them now
  s_copy.release();
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which is why it is freed
  // through openssl_free. The length varies with r and s, up to 72 bytes: a 2-byte header and two
  // integers of at most 2 + 33 bytes.
  unsigned char* der = nullptr;
  int length = i2d_ECDSA_SIG(signature.get(), &der);
  if (length <= 0) return fail("ECDSA signature encoding failed");
  CHandle<unsigned char, openssl_free> owned(der);
  return std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
}

}  // namespace torvane
