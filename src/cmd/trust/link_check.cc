#include "cmd/trust/link_check.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>

#include "util/c_handle.h"
#include "util/hash.h"

namespace torvane {

namespace {

constexpr std::size_t kUncompressedP256Size = 65;

// Shared read-only by every thread; never freed, so no exit-time destruction can race a user.
const EC_GROUP* p256_group() {
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

using Bignum = CHandle<BIGNUM, BN_free>;
using Point = CHandle<EC_POINT, EC_POINT_free>;

std::optional<std::string> uncompressed(const EC_POINT* point, BN_CTX* context) {
  std::string out(kUncompressedP256Size, '\0');
  const std::size_t size =
      EC_POINT_point2oct(p256_group(), point, POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(out.data()), out.size(), context);
  if (size != kUncompressedP256Size) return std::nullopt;
  return out;
}

// ECDSA public-key recovery. A P-256 key Q verifies (r, s) over digest z exactly when
// u1·G + u2·Q, with u1 = z/s and u2 = r/s, is a point R whose x is r modulo the order n; so
// Q = (s·R − z·G)/r for one of the at most four points R with x = r or x = r + n. Anything
// unusual (no DER signature, r or s out of range) gives none, and the caller tries every key.
std::optional<std::vector<std::string>> recover_p256_keys(std::string_view message,
                                                          std::string_view signature) {
  const EC_GROUP* group = p256_group();
  if (!group) return std::nullopt;
  const auto* cursor = reinterpret_cast<const unsigned char*>(signature.data());
  CHandle<ECDSA_SIG, ECDSA_SIG_free> sig(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(signature.size())));
  if (!sig) return std::nullopt;
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  const BIGNUM* order = EC_GROUP_get0_order(group);
  for (const BIGNUM* value : {r, s}) {
    if (BN_is_zero(value) || BN_is_negative(value) || BN_cmp(value, order) >= 0) return std::nullopt;
  }

  CHandle<BN_CTX, BN_CTX_free> context(BN_CTX_new());
  Bignum prime(BN_new()), r_inverse(BN_new()), s_over_r(BN_new()), minus_z_over_r(BN_new()),
      x(BN_new());
  const Sha256Digest digest = sha256(message);
  Bignum z(BN_bin2bn(digest.data(), static_cast<int>(digest.size()), nullptr));
  if (!context || !prime || !r_inverse || !s_over_r || !minus_z_over_r || !x || !z ||
      !EC_GROUP_get_curve(group, prime.get(), nullptr, nullptr, context.get()) ||
      !BN_mod_inverse(r_inverse.get(), r, order, context.get()) ||
      !BN_mod_mul(s_over_r.get(), s, r_inverse.get(), order, context.get()) ||
      !BN_mod_mul(minus_z_over_r.get(), z.get(), r_inverse.get(), order, context.get()) ||
      !BN_mod_sub(minus_z_over_r.get(), order, minus_z_over_r.get(), order, context.get())) {
    ERR_clear_error();
    return std::nullopt;
  }

  std::vector<std::string> keys;
  Point candidate(EC_POINT_new(group)), key(EC_POINT_new(group));
  if (!candidate || !key || !BN_copy(x.get(), r)) return std::nullopt;
  for (int lift = 0; lift < 2; ++lift) {
    if (lift == 1 && (!BN_add(x.get(), r, order) || BN_cmp(x.get(), prime.get()) >= 0)) break;
    for (int y_bit = 0; y_bit < 2; ++y_bit) {
      // An x that is on no point of the curve gives no R.
      if (!EC_POINT_set_compressed_coordinates(group, candidate.get(), x.get(), y_bit,
                                               context.get())) {
        continue;
      }
      if (!EC_POINT_mul(group, key.get(), minus_z_over_r.get(), candidate.get(), s_over_r.get(),
                        context.get()) ||
          EC_POINT_is_at_infinity(group, key.get())) {
        continue;
      }
      if (auto point = uncompressed(key.get(), context.get())) keys.push_back(std::move(*point));
    }
  }
  ERR_clear_error();
  return keys;
}

}  // namespace

LinkCheck::LinkCheck(std::string_view message, std::string_view signature)
    : message_(message), signature_(signature) {}

const std::optional<std::vector<std::string>>& LinkCheck::recovered_points() {
  if (!recovered_) {
    points_ = recover_p256_keys(message_, signature_);
    recovered_ = true;
  }
  return points_;
}

bool LinkCheck::verifies_with(const Certificate& candidate) {
  // The verdict depends on the candidate's key alone: a key met again is not checked again.
  auto [verdict, fresh] = verdict_by_key_.try_emplace(candidate.spki_der(), false);
  if (!fresh) return verdict->second;
  if (const std::optional<std::string> point = p256_public_point(candidate)) {
    // One P-256 key is cheaper to try than to recover; from the second on, recovery rules the
    // others out.
    if (p256_keys_tried_++ > 0) {
      const auto& points = recovered_points();
      if (points && std::find(points->begin(), points->end(), *point) == points->end()) {
        return false;
      }
    }
  }
  verdict->second = verify_with_certificate(candidate, message_, signature_);
  return verdict->second;
}

}  // namespace torvane
