/*
 * Compares LinkCheck, which holds one message and signature and is asked about one certificate
 * after another, with verify_with_certificate on the same input. The expected answers are
 * computed, not listed, so damaged and malformed signatures need no table. A second test covers
 * what p256_public_point returns.
 */
#include "cmd/trust/link_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/trust/trust_fixtures.h"

namespace torvane {
namespace {

using testing::certify;
using testing::Issued;

// release() hands ownership to the shared_ptr, so several certificates can use one key.
std::shared_ptr<EVP_PKEY> shared(testing::Pkey key) {
  return std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
}

// Changes the key itself, not a copy: other handles to it see the compressed form too.
std::shared_ptr<EVP_PKEY> compressed(std::shared_ptr<EVP_PKEY> key) {
  testing::check(EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                                "compressed") == 1,
                 "compressed point");
  return key;
}

// Whatever the signature and whatever order the candidates come in, the check answers as a
// plain signature check would, each time it is asked.
TEST(LinkCheck, AnswersAsASignatureCheckForEveryCandidate) {
  const std::shared_ptr<EVP_PKEY> ec = shared(testing::ec_key());
  const std::shared_ptr<EVP_PKEY> rsa = shared(testing::rsa_key(2048));
  const std::shared_ptr<EVP_PKEY> ec_compressed = compressed(shared(testing::ec_key()));
  std::vector<Issued> candidates;
  for (int i = 0; i < 4; ++i) candidates.push_back(certify(testing::authority_profile("Other"), nullptr));
  candidates.push_back(certify(testing::authority_profile("EC"), nullptr, ec));
  // Same key as the candidate above, so one signature must verify with two certificates.
  candidates.push_back(certify(testing::authority_profile("EC again"), nullptr, ec));
  candidates.push_back(certify(testing::authority_profile("RSA"), nullptr, rsa));
  candidates.push_back(certify(testing::authority_profile("Compressed"), nullptr, ec_compressed));
  candidates.push_back(certify(testing::authority_profile("P-384"), nullptr, shared(testing::ec_key("P-384"))));

  const std::string message = "the bytes a certificate's issuer signs";
  const std::string by_ec = testing::sign(ec.get(), message);
  const std::string by_compressed = testing::sign(ec_compressed.get(), message);
  std::string with_trailing_byte = by_ec + '\0';
  std::string bit_flipped = by_ec;
  bit_flipped[bit_flipped.size() - 1] ^= 1;
  // The length is given because the fifth byte is NUL; read as a C string, it would stop after
  // four.
  const std::string zero_r{"\x30\x06\x02\x01\x00\x02\x01\x01", 8};
  const std::string signatures[] = {
      by_ec, by_compressed, testing::sign(rsa.get(), message), with_trailing_byte, bit_flipped,
      zero_r, "", "not a signature",
  };

  for (const std::string& signature : signatures) {
    for (bool reversed : {false, true}) {
      // A fresh LinkCheck for each signature and order. The two rounds below ask the same object
      // again, so an answer that depended on earlier questions would show.
      LinkCheck link(message, signature);
      std::vector<const Issued*> order;
      for (const Issued& c : candidates) order.push_back(&c);
      if (reversed) std::reverse(order.begin(), order.end());
      for (int round = 0; round < 2; ++round) {
        for (const Issued* c : order) {
          const Certificate certificate = c->certificate();
          EXPECT_EQ(link.verifies_with(certificate), verify_with_certificate(certificate, message, signature))
              << "candidate " << (c - candidates.data()) << ", signature of " << signature.size()
              << " bytes, reversed " << reversed;
        }
      }
    }
  }
}

TEST(LinkCheck, ReadsTheP256PointWhateverItsStoredForm) {
  const std::shared_ptr<EVP_PKEY> key = shared(testing::ec_key());
  const Issued plain = certify(testing::authority_profile("Plain"), nullptr, key);
  const std::optional<std::string> point = p256_public_point(plain.certificate());
  ASSERT_TRUE(point);
  // 65 bytes are the 0x04 marker of an uncompressed point and two 32-byte coordinates.
  EXPECT_EQ(point->size(), 65u);
  EXPECT_EQ((*point)[0], '\x04');
  // Packing changes the shared key in place, so the plain certificate's point is read first.
  const Issued packed = certify(testing::authority_profile("Packed"), nullptr, compressed(key));
  EXPECT_EQ(p256_public_point(packed.certificate()), point);
  EXPECT_FALSE(p256_public_point(
      certify(testing::authority_profile("RSA"), nullptr, shared(testing::rsa_key(2048))).certificate()));
  // An elliptic curve key too, but on another curve, so there is no P-256 point.
  EXPECT_FALSE(p256_public_point(
      certify(testing::authority_profile("P-384"), nullptr, shared(testing::ec_key("P-384"))).certificate()));
}

}  // namespace
}  // namespace torvane
