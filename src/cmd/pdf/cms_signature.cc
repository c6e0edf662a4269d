/*
 * Turns a PDF saved with placeholders into a signed one, in memory or through a descriptor. Both
 * entry points wrap their bytes in a PlaceholderFile and share one fill, which locates the
 * placeholders in a window read at the signature object. The order of its steps is fixed: the byte
 * range is itself among the signed bytes, so it must be in place before hashing starts, and the
 * digest must exist before the CMS structure can be built. That structure is put together inside
 * out from DER strings.
 */
#include "cmd/pdf/cms_signature.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cmd/pdf/pdf_dictionary_scan.h"
#include "lib/x509/der.h"
#include "lib/x509/oids.h"

namespace torvane {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kVersion1 = "\x02\x01\x01"sv;
// The sv suffix takes the length from the literal, so the zero byte stays part of the two-byte
// NULL.
constexpr std::string_view kNull = "\x05\x00"sv;

std::string_view digest_view(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (auto part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (auto part : parts) out += part;
  return out;
}

// The signer's issuer Name and serialNumber INTEGER, as its tbsCertificate holds them.
Result<std::string> issuer_and_serial(const Certificate& certificate) {
  return der::encode(der::kSequence, concat({certificate.issuer().der, TV_TRY(certificate_serial(certificate))}));
}

// The certificates in canonical SET OF order (their encodings compared byte by byte).
Result<std::string> certificate_set(const std::vector<Certificate>& chain) {
  std::vector<std::string_view> encodings;
  encodings.reserve(chain.size());
  for (const auto& certificate : chain) encodings.push_back(certificate.der());
  std::sort(encodings.begin(), encodings.end());
  // Equal encodings are neighbours once sorted, so comparing adjacent pairs finds a duplicate
  // anywhere in the chain.
  if (std::adjacent_find(encodings.begin(), encodings.end()) != encodings.end()) {
    return fail("Signing failed: builder error: the certificate chain holds the same certificate twice");
  }
  std::string content;
  for (auto encoding : encodings) content += encoding;
  // The certificates field is an implicitly tagged SET, so the [0] tag stands in place of the SET
  // tag, not around it.
  return der::encode(der::context_tag(0, true), content);
}

// One attribute with a single value: SEQUENCE { oid, SET { value } }. For the content type, two
// 11-byte OIDs make a 13-byte SET, 24 bytes of content and 26 in all; the content lengths 24, 47
// and 55, in the second byte, are what put the three attributes in order.
std::string attribute(std::string_view oid, std::string_view value) {
  return der::encode(der::kSequence, concat({oid, der::encode(der::kSet, value)}));
}

}  // namespace

Result<std::string> certificate_serial(const Certificate& certificate) {
  der::Reader outer(certificate.tbs_der());
  auto tbs = TV_TRY(outer.read(der::kSequence));
  der::Reader fields = der::Reader::inside(tbs);
  // A v1 certificate leaves the version field out, so it is skipped only when present; the serial
  // comes next either way.
  TV_TRY(fields.read_optional(der::context_tag(0, true)));
  return std::string(TV_TRY(fields.read(der::kInteger)).encoding);
}

std::string hex_upper(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Where char is signed, a byte of 0x80 or above would otherwise shift to a negative index.
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[byte >> 4];
    out[2 * i + 1] = kDigits[byte & 0x0f];
  }
  return out;
}

Result<std::string> build_cms_signed_data(const SigningIdentity& identity, const Sha256Digest& digest) {
  // The chain must not be empty, and its first certificate must belong to signing_key: the issuer,
  // serial and certificate hash are all taken from it.
  const Certificate& signer = identity.chain.front();
  const std::string sid = TV_TRY(issuer_and_serial(signer));
  const std::string certificates = TV_TRY(certificate_set(identity.chain));
  const std::string sha256_algorithm = der::encode(der::kSequence, oid::kSha256.der);

  // SigningCertificateV2 { certs SEQUENCE OF { ESSCertIDv2 { certHash } } }: the hash
  // algorithm is the default SHA-256 and so left out, as is issuerSerial.
  const Sha256Digest cert_hash = sha256(signer.der());
  const std::string signing_certificate = der::encode(
      der::kSequence, der::encode(der::kSequence, der::encode(der::kSequence, der::encode(der::kOctetString, digest_view(cert_hash)))));

  // With these sizes (26, 49 and 57 bytes) the canonical SET OF order is this one.
  const std::string attributes =
      concat({attribute(oid::kContentType.der, oid::kData.der),
              attribute(oid::kMessageDigest.der, der::encode(der::kOctetString, digest_view(digest))),
              attribute(oid::kSigningCertificateV2.der, signing_certificate)});
  // CMS signs the attributes under a plain SET tag, although SignerInfo below carries the same
  // bytes under [0]. The file is covered indirectly, through its digest in messageDigest.
  auto signature = identity.signing_key.sign(der::encode(der::kSet, attributes));
  if (!signature) return fail("Signing failed: signature error: " + signature.error().message);

  // The RSA identifier carries an explicit NULL parameter, the ECDSA one none. A key kind other
  // than Rsa takes the ECDSA form.
  const std::string signature_algorithm =
      identity.signing_key.kind() == SigningKeyKind::Rsa
          ? der::encode(der::kSequence, concat({oid::kSha256WithRsa.der, kNull}))
          : der::encode(der::kSequence, oid::kEcdsaWithSha256.der);
  const std::string signer_info = der::encode(
      der::kSequence,
      concat({kVersion1, sid, sha256_algorithm, der::encode(der::context_tag(0, true), attributes),
              signature_algorithm, der::encode(der::kOctetString, *signature)}));
  // The encapsulated content names only its type and holds no bytes, which is what makes the
  // signature detached.
  const std::string signed_data = der::encode(
      der::kSequence,
      concat({kVersion1, der::encode(der::kSet, sha256_algorithm), der::encode(der::kSequence, oid::kData.der),
              certificates, der::encode(der::kSet, signer_info)}));
  return der::encode(der::kSequence, concat({oid::kSignedData.der, der::encode(der::context_tag(0, true), signed_data)}));
}

Result<SignaturePlaceholders> locate_signature_placeholders(std::string_view file, std::size_t object_at) {
  std::vector<DictionaryEntry> entries;
  const auto fault = scan_object_dictionary(file, object_at, entries);
  if (fault && fault->key == "/ByteRange") return fail("Malformed ByteRange.");
  if (fault) return fail("Signature placeholder not found.");
  auto value_of = [&](std::string_view key) -> std::optional<std::string_view> {
    for (const auto& entry : entries) {
      if (entry.key == key) return file.substr(entry.value_begin, entry.value_end - entry.value_begin);
    }
    return std::nullopt;
  };
  // The whole value must match: "<", 32768 zeros and ">", 32770 characters. A /Contents already
  // filled or of another size is refused before anything is written.
  std::string needle(kContentsPlaceholderSize, '0');
  needle.front() = '<';
  needle.back() = '>';
  const auto contents = value_of("/Contents");
  if (!contents || *contents != needle) return fail("Signature placeholder not found.");
  const auto range = value_of("/ByteRange");
  if (!range || range->find(kByteRangePlaceholder) == std::string_view::npos) {
    return fail("ByteRange placeholder not found.");
  }
  if (!range->starts_with('[') || !range->ends_with(']')) return fail("Malformed ByteRange.");
  // Both values are views into `file`, so the distance between the data pointers is the offset; a
  // copied string would break this.
  const auto offset_of = [&](std::string_view part) { return static_cast<std::size_t>(part.data() - file.data()); };
  return SignaturePlaceholders{offset_of(*contents), offset_of(*range), offset_of(*range) + range->size() - 1};
}

namespace {

// The signature dictionary, its placeholders included, lies within this much of its start: the
// placeholder is 32 KiB and the other entries are short.
constexpr std::size_t kSignatureObjectWindow = 1 << 20;

class MemoryPlaceholderFile final : public PlaceholderFile {
 public:
  explicit MemoryPlaceholderFile(std::string& bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::string> read(std::uint64_t at, std::size_t length) override {
    // Clamping the start makes a read past the end answer an empty string, where substr alone
    // would throw.
    return bytes_.substr(std::min<std::size_t>(at, bytes_.size()), length);
  }
  Result<void> hash(Sha256& hash, std::uint64_t from, std::uint64_t to) override {
    hash.update(std::string_view(bytes_).substr(from, to - from));
    return {};
  }
  Result<void> write(std::uint64_t at, std::string_view bytes) override {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
    return {};
  }

 private:
  std::string& bytes_;
};

class DescriptorPlaceholderFile final : public PlaceholderFile {
 public:
  DescriptorPlaceholderFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Result<std::string> read(std::uint64_t at, std::size_t length) override {
    // pread may return less than asked, so the loop runs until the length is reached or the file
    // ends. The descriptor's own position does not move.
    std::string out(length, '\0');
    std::size_t got = 0;
    while (got < length) {
      const ssize_t done = ::pread(fd_, out.data() + got, length - got, static_cast<off_t>(at + got));
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) return fail_os(errno);
      if (done == 0) break;
      got += static_cast<std::size_t>(done);
    }
    out.resize(got);
    return out;
  }
  Result<void> hash(Sha256& hash, std::uint64_t from, std::uint64_t to) override {
    // One piece of the page cache at a time, through one buffer.
    constexpr std::size_t kPiece = 1 << 20;
    // Allocated at the first call and kept, so the second range reuses it.
    if (piece_.size() != kPiece) piece_.assign(kPiece, '\0');
    while (from < to) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, to - from));
      const ssize_t done = ::pread(fd_, piece_.data(), want, static_cast<off_t>(from));
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) return fail_os(errno);
      if (done == 0) return fail_os(EIO);  // the file is shorter than what was written
      hash.update(std::string_view(piece_.data(), static_cast<std::size_t>(done)));
      from += static_cast<std::uint64_t>(done);
    }
    return {};
  }
  Result<void> write(std::uint64_t at, std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t done = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at));
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) return fail_os(errno);
      if (done == 0) return fail_os(EIO);
      bytes.remove_prefix(static_cast<std::size_t>(done));
      at += static_cast<std::uint64_t>(done);
    }
    return {};
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::string piece_;
};

}  // namespace

Result<void> fill_signature_placeholders(PlaceholderFile& file, std::uint64_t object_at,
                                         const SigningIdentity& identity) {
  // The window starts at the object, so the offsets found in it are relative and object_at is
  // added back below.
  const std::string window = TV_TRY(file.read(object_at, kSignatureObjectWindow));
  const auto places = TV_TRY(locate_signature_placeholders(window, 0));
  // `a` is the offset of "<" and `b` the first byte after ">", so the signed ranges are [0, a) and
  // [b, size). With `a` 1000 and a size of 40000, `b` is 33770 and `c` 6230.
  const std::uint64_t a = object_at + places.contents_at;
  const std::uint64_t b = a + kContentsPlaceholderSize;
  const std::uint64_t c = file.size() - b;
  const std::size_t width = places.range_close - places.range_open;
  std::string range = fmt::format("[0 {} {} {}", a, b, c);
  // "[0 1000 33770 6230" is 18 characters and gets padded with spaces up to the old "]", which is
  // not rewritten. Without this check the resize would cut off digits.
  if (range.size() > width) return fail("ByteRange does not fit.");
  range.resize(width, ' ');
  TV_TRY(file.write(object_at + places.range_open, range));

  Sha256 hash;
  TV_TRY(file.hash(hash, 0, a));
  TV_TRY(file.hash(hash, b, file.size()));
  const std::string der = TV_TRY(build_cms_signed_data(identity, hash.finish()));
  // Checked before writing, since longer hex would run over the closing ">" and into signed bytes.
  if (der.size() > kSignatureCapacity) return fail("Signature too large (certificate chain too long).");
  // Starts after the "<". A 3000-byte DER takes 6000 digits and the other 26768 stay zeros; the
  // DER's own length tells a reader where it ends.
  TV_TRY(file.write(a + 1, hex_upper(der)));
  return {};
}

Result<std::string> fill_signature_placeholder(std::string bytes, std::size_t object_at,
                                               const SigningIdentity& identity) {
  MemoryPlaceholderFile file(bytes);
  // `bytes` is this function's own copy, so a failed fill hands back only the error.
  TV_TRY(fill_signature_placeholders(file, object_at, identity));
  return bytes;
}

Result<void> fill_signature_placeholders_in(int fd, std::uint64_t size, std::uint64_t object_at,
                                            const SigningIdentity& identity) {
  // `size` must be the file's real length, because the last ByteRange number and the end of the
  // second hashed range come from it. The descriptor is left open.
  DescriptorPlaceholderFile file(fd, size);
  return fill_signature_placeholders(file, object_at, identity);
}

}  // namespace torvane
