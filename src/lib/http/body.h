// Request bodies: the JSON media-type rule, the content codings we decode (gzip, deflate, br,
// zstd) and the size limits, which count decoded bytes so a small compressed body cannot grow
// past them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace torvane::http {

inline constexpr std::size_t kJsonBodyLimit = 2097152;
inline constexpr std::size_t kRawBodyLimit = 262144;

// Subtype "json" or a "+json" suffix, any letter case, parameters ignored.
bool is_json_media_type(std::string_view content_type);

enum class ContentCoding { Identity, Gzip, Deflate, Brotli, Zstd };

// A coding we decode, by its name in any letter case ("gzip", "x-gzip", "deflate", "br",
// "zstd"); none for any other, "identity" included.
std::optional<ContentCoding> content_coding_named(std::string_view name);

// Stacked codings past this many are refused: each holds a decoder's state and window.
inline constexpr std::size_t kMaxContentCodings = 4;

// The codings of a Content-Encoding list (HTTP lists them in the order they were applied), in
// the order they are undone: the list reversed, without "identity" and empty elements, which
// undo nothing. Any letter case. Error: the reader's message for a coding we cannot decode
// (unknown, or more than kMaxContentCodings), so the body is refused instead of read as it is.
Result<std::vector<ContentCoding>> decoding_order(std::string_view content_encoding);

enum class DecodeStatus { Ok, Overflow };

// Decodes a body piece by piece into `out`, stopping as soon as `out` passes `limit`.
class BodyDecoder {
 public:
  virtual ~BodyDecoder() = default;
  static std::unique_ptr<BodyDecoder> make(ContentCoding coding);
  // Undoes `order` in turn, each stage streaming into the next; every stage's output counts
  // against the limit, so a small body cannot grow without bound in an inner coding either.
  static std::unique_ptr<BodyDecoder> make(std::span<const ContentCoding> order);

  // An error says in our words what is wrong with the data (never a library's text).
  virtual Result<DecodeStatus> feed(std::string_view input, std::string& out, std::size_t limit) = 0;
  // The body ended: a compressed stream cut short is an error.
  virtual Result<void> finish() = 0;
};

// The texts for bodies: the JSON reader's, and the raw reader's alike.
std::string json_declared_too_large_text(std::size_t declared);  // "JSON payload (N bytes) is larger …"
std::string json_overflow_text();                                // "JSON payload has exceeded limit …"
std::string raw_declared_too_large_text(std::size_t declared);   // "Payload (N bytes) is larger …"
std::string raw_overflow_text();                                 // "Payload has exceeded limit …"
inline constexpr std::string_view kContentTypeErrorText = "Content type error";
std::string payload_read_error_text(std::string_view message);   // "Error that occur during reading payload: …"

}  // namespace torvane::http
