// The last step of signing a PDF: the saved file's byte-range placeholder is written in place,
// the two signed ranges are hashed, and a detached CMS SignedData in the CAdES form
// (contentType, messageDigest and signingCertificateV2 as its only signed attributes, no
// signing time) goes as upper-case hex into the /Contents placeholder. The file never changes
// length, so the cross-reference offsets stay valid. OpenSSL's CMS builder cannot leave out the
// attributes it adds itself, so the DER is assembled here and OpenSSL only hashes and signs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/identity/signing_identity.h"
#include "util/error.h"
#include "util/hash.h"

namespace torvane {

// Room for the DER: 16384 bytes as 32768 hex digits between "<" and ">".
inline constexpr std::size_t kSignatureCapacity = 16384;
inline constexpr std::size_t kContentsPlaceholderSize = 2 * kSignatureCapacity + 2;
inline constexpr std::string_view kByteRangePlaceholder = "9999999999 9999999999 9999999999";

// The serialNumber INTEGER of a certificate, as its tbsCertificate encodes it.
Result<std::string> certificate_serial(const Certificate& certificate);

// Two upper-case hex digits per byte.
std::string hex_upper(std::string_view bytes);

// The DER ContentInfo of the SignedData over `digest`, the SHA-256 of the signed ranges.
Result<std::string> build_cms_signed_data(const SigningIdentity& identity, const Sha256Digest& digest);

// Where the placeholders of the signature dictionary stand in a saved file.
struct SignaturePlaceholders {
  std::size_t contents_at = 0;  // the "<" of the /Contents placeholder
  std::size_t range_open = 0;   // the "[" of the /ByteRange array
  std::size_t range_close = 0;  // its "]"
};

// Reads the dictionary of the object that begins at `object_at` ("N G obj <<") key by key and
// takes the placeholders from its own /Contents and /ByteRange values, so that look-alikes in
// any other object, or inside this one's texts, are never taken.
Result<SignaturePlaceholders> locate_signature_placeholders(std::string_view file, std::size_t object_at);

// The saved file the fill works on, read and written in place.
class PlaceholderFile {
 public:
  virtual ~PlaceholderFile() = default;
  virtual std::uint64_t size() const = 0;
  // Up to `length` bytes from `at`, fewer at the end.
  virtual Result<std::string> read(std::uint64_t at, std::size_t length) = 0;
  virtual Result<void> hash(Sha256& hash, std::uint64_t from, std::uint64_t to) = 0;
  virtual Result<void> write(std::uint64_t at, std::string_view bytes) = 0;
};

// Fills both placeholders of the signature dictionary that begins at `object_at`, in place; the
// file keeps its length.
Result<void> fill_signature_placeholders(PlaceholderFile& file, std::uint64_t object_at,
                                         const SigningIdentity& identity);

// The same over a saved file in memory.
Result<std::string> fill_signature_placeholder(std::string bytes, std::size_t object_at,
                                               const SigningIdentity& identity);

// The same over the `size` bytes of the file open for reading and writing at `fd`, read a piece
// at a time. A failed read or write answers the system's error, with its os code; the fill's
// own refusals are texts.
Result<void> fill_signature_placeholders_in(int fd, std::uint64_t size, std::uint64_t object_at,
                                            const SigningIdentity& identity);

}  // namespace torvane
