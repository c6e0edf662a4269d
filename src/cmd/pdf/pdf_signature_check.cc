#include "cmd/pdf/pdf_signature_check.h"

#include <algorithm>
#include <limits>

#include "cmd/pdf/cms_signature.h"
#include "lib/x509/der.h"
#include "lib/x509/oids.h"
#include "util/civil_date.h"
#include "util/hash.h"
#include "util/hex.h"
#include "util/unicode.h"

namespace torvane {
namespace {

constexpr std::uint64_t kMaxSignatureBytes = std::uint64_t{1} << 28;
constexpr int kMaxBerDepth = 64;
constexpr std::uint8_t kContext0 = 0xa0, kContext1 = 0xa1, kContext0Primitive = 0x80;

// ---- a BER reader for CMS from any signer

struct Ber {
  std::uint8_t tag = 0;
  std::string_view contents;  // for an indefinite length, the elements before the end marker
  std::string_view encoding;
};

class BerReader {
 public:
  explicit BerReader(std::string_view bytes, int depth = 0) : rest_(bytes), depth_(depth) {}
  static BerReader inside(const Ber& element, int depth) { return BerReader(element.contents, depth + 1); }

  bool at_end() const { return rest_.empty(); }
  std::optional<std::uint8_t> peek() const {
    if (rest_.empty()) return std::nullopt;
    return static_cast<std::uint8_t>(rest_.front());
  }
  int depth() const { return depth_; }

  std::optional<Ber> read() {
    if (depth_ > kMaxBerDepth || rest_.size() < 2) return std::nullopt;
    const std::string_view start = rest_;
    Ber element;
    element.tag = static_cast<std::uint8_t>(rest_[0]);
    if ((element.tag & 0x1f) == 0x1f) return std::nullopt;  // high tag numbers do not occur in CMS
    const auto first = static_cast<std::uint8_t>(rest_[1]);
    std::size_t header = 2;
    if (first == 0x80) {
      // Indefinite: constructed only, ended by 00 00 at this level.
      if ((element.tag & 0x20) == 0) return std::nullopt;
      BerReader children(rest_.substr(2), depth_ + 1);
      while (true) {
        if (children.rest_.size() >= 2 && children.rest_[0] == '\0' && children.rest_[1] == '\0') break;
        if (!children.read()) return std::nullopt;
      }
      const std::size_t content_size = rest_.size() - 2 - children.rest_.size();
      element.contents = rest_.substr(2, content_size);
      element.encoding = start.substr(0, 2 + content_size + 2);
      rest_.remove_prefix(element.encoding.size());
      return element;
    }
    std::uint64_t length = first;
    if (first > 0x80) {
      const std::size_t octets = first & 0x7f;
      if (octets > 8 || rest_.size() < 2 + octets) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | static_cast<std::uint8_t>(rest_[2 + i]);
      header += octets;
    }
    if (length > rest_.size() - header) return std::nullopt;
    element.contents = rest_.substr(header, length);
    element.encoding = start.substr(0, header + length);
    rest_.remove_prefix(element.encoding.size());
    return element;
  }

  std::optional<Ber> read(std::uint8_t tag) {
    if (peek() != tag) return std::nullopt;
    return read();
  }

 private:
  std::string_view rest_;
  int depth_;
};

std::optional<std::string> oid_of(const Ber& element) {
  if (element.tag != der::kObjectIdentifier || element.contents.size() > 39) return std::nullopt;
  return der::oid_text(element.contents);
}

// An OCTET STRING's value, joined from its segments when it came constructed.
std::optional<std::string> octets_of(const Ber& element, int depth) {
  if (element.tag == der::kOctetString) return std::string(element.contents);
  if (element.tag != (der::kOctetString | 0x20) || depth > kMaxBerDepth) return std::nullopt;
  std::string out;
  BerReader segments = BerReader::inside(element, depth);
  while (!segments.at_end()) {
    auto segment = segments.read();
    if (!segment) return std::nullopt;
    auto value = octets_of(*segment, depth + 1);
    if (!value) return std::nullopt;
    out += *value;
  }
  return out;
}

struct SignerInfo {
  std::optional<Ber> issuer;  // of issuerAndSerialNumber; none for a subjectKeyIdentifier
  std::string_view serial;    // INTEGER contents
  std::string digest_algorithm;
  std::optional<Ber> signed_attributes;  // the [0] element as received
  std::string signature;
};

struct SignedData {
  std::vector<Certificate> certificates;  // the plain X.509 ones, in stored order
  std::optional<SignerInfo> first_signer;
};

std::optional<SignerInfo> read_signer_info(const Ber& sequence, int depth) {
  if (sequence.tag != der::kSequence) return std::nullopt;
  BerReader fields = BerReader::inside(sequence, depth);
  SignerInfo info;
  if (!fields.read(der::kInteger)) return std::nullopt;
  if (auto sid = fields.read(der::kSequence)) {
    BerReader parts = BerReader::inside(*sid, fields.depth());
    info.issuer = parts.read(der::kSequence);
    auto serial = parts.read(der::kInteger);
    if (!info.issuer || !serial || !parts.at_end()) return std::nullopt;
    info.serial = serial->contents;
  } else if (!fields.read(kContext0Primitive)) {
    return std::nullopt;
  }
  auto algorithm = fields.read(der::kSequence);
  if (!algorithm) return std::nullopt;
  auto oid = BerReader::inside(*algorithm, fields.depth()).read();
  if (!oid) return std::nullopt;
  auto text = oid_of(*oid);
  if (!text) return std::nullopt;
  info.digest_algorithm = *text;
  if (fields.peek() == kContext0) info.signed_attributes = fields.read();
  if (!fields.read(der::kSequence)) return std::nullopt;  // signatureAlgorithm: the key decides
  auto signature = fields.read();
  if (!signature) return std::nullopt;
  auto value = octets_of(*signature, fields.depth());
  if (!value) return std::nullopt;
  info.signature = std::move(*value);
  if (fields.peek() == kContext1) fields.read();
  if (!fields.at_end()) return std::nullopt;
  return info;
}

std::optional<SignedData> read_signed_data(const Ber& sequence, int depth) {
  if (sequence.tag != der::kSequence) return std::nullopt;
  BerReader fields = BerReader::inside(sequence, depth);
  SignedData data;
  if (!fields.read(der::kInteger) || !fields.read(der::kSet) || !fields.read(der::kSequence)) return std::nullopt;
  if (fields.peek() == kContext0) {
    auto set = fields.read();
    if (!set) return std::nullopt;
    BerReader choices = BerReader::inside(*set, fields.depth());
    while (!choices.at_end()) {
      auto choice = choices.read();
      if (!choice) return std::nullopt;
      if (choice->tag != der::kSequence) continue;  // attribute and other certificate forms
      if (auto certificate = decode_certificate_der(choice->encoding)) data.certificates.push_back(std::move(*certificate));
    }
  }
  if (fields.peek() == kContext1 && !fields.read()) return std::nullopt;
  auto signer_infos = fields.read(der::kSet);
  if (!signer_infos || !fields.at_end()) return std::nullopt;
  BerReader infos = BerReader::inside(*signer_infos, fields.depth());
  while (!infos.at_end()) {
    auto element = infos.read();
    if (!element) return std::nullopt;
    auto info = read_signer_info(*element, infos.depth());
    if (!info) return std::nullopt;
    if (!data.first_signer) data.first_signer = std::move(info);
  }
  return data;
}

// The messageDigest value among the signed attributes, when it is one 32-byte OCTET STRING.
std::optional<std::string> message_digest(const Ber& attributes, int depth) {
  BerReader list = BerReader::inside(attributes, depth);
  while (!list.at_end()) {
    auto attribute = list.read(der::kSequence);
    if (!attribute) return std::nullopt;
    BerReader parts = BerReader::inside(*attribute, list.depth());
    auto type = parts.read();
    if (!type || oid_of(*type) != oid::kMessageDigest.dotted) continue;
    auto values = parts.read(der::kSet);
    if (!values) return std::nullopt;
    auto first = BerReader::inside(*values, parts.depth()).read();
    if (!first) return std::nullopt;
    auto value = octets_of(*first, parts.depth());
    if (!value || value->size() != 32) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

bool is_hex_white_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::optional<std::string> decode_contents_hex(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (!is_hex_white_space(c)) digits.push_back(c);
  }
  auto bytes = hex_decode(digits);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool is_range_white_space(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

// Unicode values of PDFDocEncoding bytes 0x18–0x1F and 0x80–0xA0; 0 marks an undefined byte.
constexpr char16_t kPdfDocLow[8] = {0x02d8, 0x02c7, 0x02c6, 0x02d9, 0x02dd, 0x02db, 0x02da, 0x02dc};
constexpr char16_t kPdfDocHigh[33] = {
    0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203a, 0x2212,
    0x2030, 0x201e, 0x201c, 0x201d, 0x2018, 0x2019, 0x201a, 0x2122, 0xfb01, 0xfb02, 0x0141,
    0x0152, 0x0160, 0x0178, 0x017d, 0x0131, 0x0142, 0x0153, 0x0161, 0x017e, 0,      0x20ac};

}  // namespace

void ByteRangeScanner::feed(std::string_view chunk) {
  // A piece is scanned where it lies; only what waits for the next one is copied.
  if (window_.empty()) {
    const std::size_t kept = scan(chunk, window_at_, false);
    window_.assign(chunk.substr(kept));
    window_at_ += kept;
  } else {
    window_ += chunk;
    const std::size_t kept = scan(window_, window_at_, false);
    window_.erase(0, kept);
    window_at_ += kept;
  }
}

std::vector<ByteRange> ByteRangeScanner::finish() {
  scan(window_, window_at_, true);
  window_at_ += window_.size();
  window_.clear();
  seen_.clear();
  return std::move(ranges_);
}

std::size_t ByteRangeScanner::scan(std::string_view file, std::uint64_t file_at, bool at_end) {
  constexpr std::string_view kName = "/ByteRange";
  // Where the next call starts: a name whose array runs past the window waits for more bytes.
  std::size_t keep_from = file.size() > kName.size() - 1 ? file.size() - (kName.size() - 1) : 0;
  std::size_t at = file.find(kName);
  while (at != std::string_view::npos) {
    std::size_t pos = at + kName.size();
    bool ran_out = false;
    auto more = [&] {
      if (pos < file.size()) return true;
      ran_out = true;
      return false;
    };
    auto skip_space = [&] {
      std::size_t start = pos;
      while (more() && is_range_white_space(file[pos])) ++pos;
      return pos - start;
    };
    auto number = [&]() -> std::optional<std::uint64_t> {
      std::size_t start = pos;
      std::uint64_t value = 0;
      while (more() && file[pos] >= '0' && file[pos] <= '9') value = value * 10 + static_cast<std::uint64_t>(file[pos++] - '0');
      if (pos == start || pos - start > 12) return std::nullopt;
      return value;
    };
    std::optional<ByteRange> range;
    skip_space();
    if (more() && file[pos] == '[') {
      ++pos;
      skip_space();
      ByteRange numbers{};
      bool ok = true;
      for (std::size_t i = 0; i < 4 && ok; ++i) {
        auto value = number();
        ok = value.has_value() && (i == 3 || skip_space() > 0);
        if (ok) numbers[i] = *value;
      }
      if (ok) {
        skip_space();
        if (more() && file[pos] == ']') range = numbers;
      }
    }
    if (ran_out && !at_end) {
      keep_from = at;
      break;
    }
    if (name_offsets_) {
      if (name_offsets_->size() == kNameOffsetLimit) {
        name_offsets_.reset();
      } else {
        name_offsets_->push_back(file_at + at);
      }
    }
    if (range) {
      if (seen_.insert(*range).second) ranges_.push_back(*range);
      at = file.find(kName, pos + 1);
    } else {
      at = file.find(kName, at + 1);
    }
  }
  return keep_from;
}

std::vector<ByteRange> find_byte_ranges(std::string_view file) {
  ByteRangeScanner scanner;
  scanner.feed(file);
  return scanner.finish();
}

std::optional<std::uint64_t> parse_pdf_date(std::string_view text) {
  if (text.starts_with("D:")) text.remove_prefix(2);
  auto is_boundary = [&](std::size_t pos) {
    return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xc0) != 0x80;
  };
  // The field at [from, from + width): its default when it does not fit or splits a character,
  // none when it is there but not a number.
  bool bad = false;
  auto field = [&](std::size_t from, std::size_t width, int fallback) -> int {
    if (from + width > text.size() || !is_boundary(from) || !is_boundary(from + width)) return fallback;
    int value = 0;
    for (std::size_t i = from; i < from + width; ++i) {
      if (text[i] < '0' || text[i] > '9') {
        bad = true;
        return fallback;
      }
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const int year = field(0, 4, 0), month = field(4, 2, 1), day = field(6, 2, 1);
  const int hour = field(8, 2, 0), minute = field(10, 2, 0), second = field(12, 2, 0);
  if (bad) return std::nullopt;
  const auto local = epoch_seconds_of(CivilTime{year, static_cast<unsigned>(month), static_cast<unsigned>(day),
                                                static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                                                static_cast<unsigned>(second)});
  if (!local) return std::nullopt;
  std::int64_t offset = 0;
  if (text.size() > 14 && (text[14] == '+' || text[14] == '-')) {
    const int offset_hours = field(15, 2, 0);
    if (bad) return std::nullopt;
    const int offset_minutes = field(18, 2, 0);
    bad = false;  // unreadable offset minutes count as 0
    offset = (offset_hours * 3600 + (offset_minutes * 60)) * (text[14] == '+' ? 1 : -1);
  }
  const std::int64_t seconds = *local - offset;
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

std::optional<std::string> decode_pdf_text(std::string_view bytes) {
  std::string out;
  if (bytes.starts_with("\xfe\xff")) {
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      char32_t unit = (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
      if (unit >= 0xd800 && unit <= 0xdbff) {
        if (i + 3 >= bytes.size()) return std::nullopt;
        const char32_t low = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
        if (low < 0xdc00 || low > 0xdfff) return std::nullopt;
        unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
        i += 2;
      } else if (unit >= 0xdc00 && unit <= 0xdfff) {
        return std::nullopt;
      }
      append_utf8(out, unit);
    }
    if (bytes.size() % 2 != 0) return std::nullopt;
    return out;
  }
  if (bytes.starts_with("\xef\xbb\xbf")) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    char32_t code = byte;
    if (byte >= 0x18 && byte <= 0x1f) code = kPdfDocLow[byte - 0x18];
    else if (byte >= 0x80 && byte <= 0xa0) code = kPdfDocHigh[byte - 0x80];
    if (byte == 0x7f || byte == 0xad || code == 0) return std::nullopt;
    append_utf8(out, code);
  }
  return out;
}

SignatureCheck check_signature_range(std::string_view file, const ByteRange& range) {
  HeldBytes held(file);
  return check_signature_range(held, range);
}

SignatureCheck check_signature_range(SignedBytes& file, const ByteRange& range) {
  const auto [a, b, c, d] = range;
  auto bare = [](std::string_view problem) { return SignatureCheck{problem, false, {}}; };
  auto with_facts = [](std::string_view problem) { return SignatureCheck{problem, true, {}}; };
  if (a != 0 || b >= c || b == 0 || c > std::numeric_limits<std::uint64_t>::max() - d || c + d > file.size()) {
    return bare(kRangeMismatchProblem);
  }
  if (file.read(b, 1) != "<" || file.read(c - 1, 1) != ">") return bare(kRangeMismatchProblem);
  // The "<" … ">" between the ranges is the only part read whole.
  const std::string between = file.read(b, static_cast<std::size_t>(c - b));
  if (between.size() != c - b) return bare(kRangeMismatchProblem);
  auto decoded = decode_contents_hex(std::string_view(between).substr(1, between.size() - 2));
  if (!decoded || decoded->size() >= kMaxSignatureBytes) return bare(kMalformedProblem);

  // The outer ContentInfo; the zero fill after it is not looked at.
  BerReader top(*decoded);
  auto content_info = top.read(der::kSequence);
  if (!content_info) return bare(kMalformedProblem);
  BerReader ci = BerReader::inside(*content_info, 0);
  auto type = ci.read();
  auto content = ci.read(kContext0);
  if (!type || !content || !ci.at_end()) return bare(kMalformedProblem);
  auto type_text = oid_of(*type);
  if (!type_text) return bare(kMalformedProblem);
  if (*type_text != oid::kSignedData.dotted) return bare(kUnsupportedFormatProblem);
  BerReader wrapped = BerReader::inside(*content, ci.depth());
  auto sequence = wrapped.read();
  if (!sequence || !wrapped.at_end()) return bare(kMalformedProblem);
  auto signed_data = read_signed_data(*sequence, wrapped.depth());
  if (!signed_data) return bare(kMalformedProblem);
  if (!signed_data->first_signer) return bare(kNoSignerProblem);
  const SignerInfo& signer = *signed_data->first_signer;

  if (signer.digest_algorithm != oid::kSha256.dotted) return with_facts(kHashAlgorithmProblem);
  Sha256 hash;
  file.hash(hash, 0, b);
  file.hash(hash, c, c + d);
  const Sha256Digest digest = hash.finish();
  std::string signed_bytes;
  if (signer.signed_attributes) {
    auto value = message_digest(*signer.signed_attributes, 0);
    if (!value || !std::equal(value->begin(), value->end(), reinterpret_cast<const char*>(digest.data()))) {
      return with_facts(kChangedProblem);
    }
    // What the signer signed: the attributes as received, under the SET tag.
    signed_bytes = std::string(signer.signed_attributes->encoding);
    signed_bytes[0] = static_cast<char>(der::kSet);
  } else {
    signed_bytes = file.read(0, static_cast<std::size_t>(b));
    signed_bytes += file.read(c, static_cast<std::size_t>(d));
  }

  const auto& certificates = signed_data->certificates;
  const Certificate* found = nullptr;
  for (const auto& certificate : certificates) {
    if (signer.issuer) {
      auto serial = certificate_serial(certificate);
      if (certificate.issuer().der != signer.issuer->encoding || !serial) continue;
      der::Reader serial_reader(*serial);
      auto serial_element = serial_reader.read();
      if (!serial_element || serial_element->contents != signer.serial) continue;
    }
    if (verify_with_certificate(certificate, signed_bytes, signer.signature)) {
      found = &certificate;
      break;
    }
  }
  if (found == nullptr) return with_facts(certificates.empty() ? kNoCertificateProblem : kCertificateMismatchProblem);
  SignatureCheck check;
  check.chain.push_back(*found);
  for (const auto& certificate : certificates) {
    if (!(certificate == *found)) check.chain.push_back(certificate);
  }
  return check;
}

}  // namespace torvane
