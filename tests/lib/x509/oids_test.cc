#include "lib/x509/oids.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

#include <set>
#include <string>
#include <string_view>

namespace torvane {
namespace {

// OpenSSL is the outside judge of the table: the encoding it makes of each dotted text is the
// entry's, and its reading of each encoding, whole, gives back the dotted text.
TEST(OidTable, OpenSslEncodesEachDottedTextAsTheEntryAndReadsItBack) {
  std::set<std::string_view> seen;
  for (const oid::Oid& entry : oid::kAll) {
    SCOPED_TRACE(entry.dotted);
    EXPECT_TRUE(seen.insert(entry.dotted).second) << entry.dotted << " is in the table twice";

    ASN1_OBJECT* made = OBJ_txt2obj(std::string(entry.dotted).c_str(), 1);
    ASSERT_NE(made, nullptr);
    unsigned char* encoded = nullptr;
    const int length = i2d_ASN1_OBJECT(made, &encoded);
    ASN1_OBJECT_free(made);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length)), entry.der);
    OPENSSL_free(encoded);

    const auto* start = reinterpret_cast<const unsigned char*>(entry.der.data());
    const unsigned char* at = start;
    ASN1_OBJECT* read = d2i_ASN1_OBJECT(nullptr, &at, static_cast<long>(entry.der.size()));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(static_cast<std::size_t>(at - start), entry.der.size());
    char text[128];
    const int text_length = OBJ_obj2txt(text, sizeof text, read, 1);
    ASN1_OBJECT_free(read);
    ASSERT_GT(text_length, 0);
    EXPECT_EQ(std::string_view(text, static_cast<std::size_t>(text_length)), entry.dotted);
  }
}

}  // namespace
}  // namespace torvane
