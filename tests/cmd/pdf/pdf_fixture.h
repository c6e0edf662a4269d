// Signing identities made in the test, tiny hand-written PDFs, and the pieces of a signed file
// (its byte ranges and its CMS) taken apart the way an outside verifier sees them.
#pragma once

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmd/identity/signing_identity.h"
#include "lib/x509/cert_fixtures.h"
#include "support/temp_dir.h"

namespace torvane::testing {

inline std::string pkcs8_der(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  check(length > 0, "PKCS#8");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

inline std::string pem_certificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  X509_free(x);
  return out;
}

// A signing identity over `key` whose chain is `chain_der` (own certificate first).
inline SigningIdentity identity_of(EVP_PKEY* key, const std::vector<std::string>& chain_der) {
  std::vector<Certificate> chain;
  for (const auto& der : chain_der) chain.push_back(decode_certificate_der(der).value());
  return check_key_matches_certificate(SecretBytes(pkcs8_der(key)), std::move(chain)).value();
}

struct TestSigner {
  Pkey key;
  std::vector<std::string> chain_der;
  SharedIdentity identity;
};

inline TestSigner make_signer(Pkey key, CertOptions options = {}) {
  TestSigner signer{std::move(key), {}, nullptr};
  signer.chain_der.push_back(self_signed_der(signer.key.get(), options));
  signer.identity = std::make_shared<const SigningIdentity>(identity_of(signer.key.get(), signer.chain_der));
  return signer;
}

// A PDF with a classic cross-reference table over the given objects ("<< ... >>" bodies, or
// whole stream objects), numbered as keyed; the trailer's /Root is object 1.
inline std::string tiny_pdf(const std::map<int, std::string>& objects, const std::string& trailer_extra = "") {
  std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  std::map<int, std::size_t> offsets;
  for (const auto& [number, body] : objects) {
    offsets[number] = out.size();
    out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  }
  const int size = objects.empty() ? 1 : objects.rbegin()->first + 1;
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
  for (int n = 1; n < size; ++n) {
    char line[24];
    if (offsets.contains(n)) {
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[n]);
    } else {
      std::snprintf(line, sizeof line, "0000000000 65535 f \n");
    }
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R " + trailer_extra + ">>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A page tree `depth` levels of /Pages deep above its one page, the last node's /Kids pointing
// back to `loop_to` when that is not 0; and an outline `outline_depth` levels deep. An object
// that no other names holds a /ByteRange, so a verifier loads the document.
inline std::string deep_pdf(int depth, int loop_to = 0, int outline_depth = 0) {
  std::map<int, std::string> objects;
  const int page = 2 + depth, outline = page + 3;
  objects[1] = "<< /Type /Catalog /Pages 2 0 R" + (outline_depth > 0 ? " /Outlines " + std::to_string(outline) + " 0 R" : "") + " >>";
  for (int n = 2; n < page; ++n) {
    const int kid = n + 1 == page && loop_to != 0 ? loop_to : n + 1;
    objects[n] = "<< /Type /Pages /Kids [" + std::to_string(kid) + " 0 R] /Count 1 >>";
  }
  objects[page] = "<< /Type /Page /Parent " + std::to_string(page - 1) +
                  " 0 R /MediaBox [0 0 595 842] /Contents " + std::to_string(page + 1) + " 0 R >>";
  const std::string text = "BT /F1 12 Tf 72 720 Td (Hello) Tj ET";
  objects[page + 1] = "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream";
  objects[page + 2] = "<< /ByteRange [0 10 20 30] >>";
  for (int i = 0; i < outline_depth; ++i) {
    const int n = outline + i;
    objects[n] = i + 1 < outline_depth ? "<< /Title (o) /First " + std::to_string(n + 1) + " 0 R /Last " +
                                             std::to_string(n + 1) + " 0 R /Count 1 >>"
                                       : std::string("<< /Title (o) >>");
  }
  return tiny_pdf(objects);
}

// Where object `number` of a tiny_pdf begins ("N 0 obj").
inline std::size_t object_offset(const std::string& file, int number) {
  const auto at = file.find("\n" + std::to_string(number) + " 0 obj\n");
  EXPECT_NE(at, std::string::npos) << "object " << number;
  return at + 1;
}

inline std::string stream_object(const std::string& data) {
  return "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// One page, with `page_extra` in its dictionary and `catalog_extra` in the catalog; `more` adds
// or replaces objects.
inline std::string one_page_pdf(const std::string& catalog_extra = "", const std::string& page_extra = "",
                                std::map<int, std::string> more = {}) {
  std::map<int, std::string> objects{
      {1, "<< /Type /Catalog /Pages 2 0 R " + catalog_extra + ">>"},
      {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
      {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R " + page_extra + ">>"},
      {4, stream_object("BT /F1 12 Tf 72 720 Td (Hello) Tj ET")},
  };
  for (auto& [number, body] : more) objects[number] = std::move(body);
  return tiny_pdf(objects);
}

// What a verifier reads from a filled file.
struct SignedParts {
  std::size_t a = 0, b = 0, c = 0;  // the byte range [0 a b c]
  std::string ranges;               // the signed bytes
  std::string der;                  // the CMS, without the zero padding
};

// The signature whose /ByteRange is the last one before `near` (the whole file by default).
inline SignedParts signed_parts(const std::string& file, std::size_t near = std::string::npos) {
  SignedParts parts;
  const auto at = near == std::string::npos ? file.find("/ByteRange") : file.rfind("/ByteRange", near);
  EXPECT_NE(at, std::string::npos);
  const auto open = file.find('[', at);
  unsigned long long zero = 1, a = 0, b = 0, c = 0;
  EXPECT_EQ(std::sscanf(file.c_str() + open, "[ %llu %llu %llu %llu", &zero, &a, &b, &c), 4);
  EXPECT_EQ(zero, 0u);
  parts.a = a;
  parts.b = b;
  parts.c = c;
  EXPECT_EQ(b + c, file.size());
  EXPECT_EQ(file[a], '<');
  EXPECT_EQ(file[b - 1], '>');
  parts.ranges = file.substr(0, a) + file.substr(b);
  const std::string hex = file.substr(a + 1, b - a - 2);
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  // The padding ends where the outer element's length says.
  if (bytes.size() < 2) {
    ADD_FAILURE() << "no signature in the placeholder";
    return parts;
  }
  std::size_t length = static_cast<unsigned char>(bytes[1]), header = 2;
  if (length & 0x80) {
    const std::size_t octets = length & 0x7f;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[2 + i]);
    header += octets;
  }
  parts.der = bytes.substr(0, header + length);
  return parts;
}

}  // namespace torvane::testing
