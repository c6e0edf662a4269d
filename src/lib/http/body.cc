/*
 * Undoes the content codings of a request body piece by piece, and holds the media-type test and
 * error texts that go with it. decoding_order turns a Content-Encoding value into the list of
 * codings to undo, and BodyDecoder::make builds one decoder for it, or a chain when there are
 * several. The caller then passes each piece to feed with the same output string, because the
 * limit is compared with that string's whole size, and calls finish after the last piece to learn
 * whether the stream was complete.
 */
#include "lib/http/body.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "lib/http/http_syntax.h"
#include "util/ascii.h"
#include "util/unicode.h"

namespace torvane::http {
namespace {

// Output is decoded into a scratch buffer of this size and checked against the limit before it is
// appended, so `out` never grows past the limit; at most one buffer of excess is produced and
// dropped.
constexpr std::size_t kChunk = 16384;

// The decoders' own messages ("incorrect header check") are not ours to pass on.
std::string not_decodable_text(std::string_view coding) {
  return fmt::format("the body is not valid {} data", coding);
}

class IdentityDecoder final : public BodyDecoder {
 public:
  Result<DecodeStatus> feed(std::string_view input, std::string& out, std::size_t limit) override {
    // The limit is inclusive: a body of exactly `limit` bytes passes. On overflow the piece is
    // dropped whole and `out` stays as it was.
    if (out.size() + input.size() > limit) return DecodeStatus::Overflow;
    out.append(input);
    return DecodeStatus::Ok;
  }
  Result<void> finish() override { return {}; }
};

class ZlibDecoder final : public BodyDecoder {
 public:
  // `name` is kept as a view, so it must outlive the decoder; make passes string literals. A
  // constructor cannot return an error, so a failed start is remembered in ok_ and reported by the
  // first feed.
  ZlibDecoder(int window_bits, std::string_view name) : name_(name) {
    ok_ = inflateInit2(&stream_, window_bits) == Z_OK;
  }
  ~ZlibDecoder() override {
    // inflateEnd may only follow a successful inflateInit2.
    if (ok_) inflateEnd(&stream_);
  }
  Result<DecodeStatus> feed(std::string_view input, std::string& out, std::size_t limit) override {
    if (!ok_) return fail("cannot start the zlib decoder");
    // zlib declares next_in without const, but inflate does not write to its input.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    char buffer[kChunk];
    // Round again while input is left or the last round filled the buffer (more may be held).
    bool filled = false;
    // Once the stream has ended the loop is skipped, so bytes arriving in a later piece are caught
    // as trailing data below.
    while ((stream_.avail_in > 0 || filled) && !ended_) {
      stream_.next_out = reinterpret_cast<Bytef*>(buffer);
      stream_.avail_out = sizeof buffer;
      int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) ended_ = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(not_decodable_text(name_));
      std::size_t produced = sizeof buffer - stream_.avail_out;
      if (out.size() + produced > limit) return DecodeStatus::Overflow;
      out.append(buffer, produced);
      filled = stream_.avail_out == 0;
      // Z_BUF_ERROR means no progress was possible, which is no fault in the data. Leaving here
      // keeps input that cannot be used yet from looping forever.
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
    if (ended_ && stream_.avail_in > 0) return fail("trailing bytes after the compressed stream");
    return DecodeStatus::Ok;
  }
  Result<void> finish() override {
    // Nothing is flushed here, since feed has already drained the output; a body with no bytes at
    // all also fails, as its stream never ended.
    if (!ended_) return fail("unexpected end of the compressed stream");
    return {};
  }

 private:
  std::string_view name_;
  // Zeroed because inflateInit2 reads the allocator fields and next_in; null allocators select
  // zlib's own.
  z_stream stream_{};
  bool ok_ = false;
  bool ended_ = false;
};

class BrotliDecoder final : public BodyDecoder {
 public:
  BrotliDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliDecoder() override {
    if (state_) BrotliDecoderDestroyInstance(state_);
  }
  Result<DecodeStatus> feed(std::string_view input, std::string& out, std::size_t limit) override {
    if (!state_) return fail("cannot start the brotli decoder");
    const auto* next_in = reinterpret_cast<const uint8_t*>(input.data());
    std::size_t avail_in = input.size();
    // The decoder is called even for an empty piece, and the loop ends only on a return: overflow,
    // an error, the stream's end or a need for more input.
    while (true) {
      uint8_t buffer[kChunk];
      uint8_t* next_out = buffer;
      std::size_t avail_out = sizeof buffer;
      // Advances next_in and lowers avail_in by what it consumed, so the next round carries on
      // where this one stopped.
      BrotliDecoderResult rc = BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      std::size_t produced = sizeof buffer - avail_out;
      if (out.size() + produced > limit) return DecodeStatus::Overflow;
      out.append(reinterpret_cast<char*>(buffer), produced);
      if (rc == BROTLI_DECODER_RESULT_ERROR) {
        return fail(not_decodable_text("br"));
      }
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
        ended_ = true;
        // Brotli stops reading at the end of its stream, so whatever is left of the input does not
        // belong to it.
        if (avail_in > 0) return fail("trailing bytes after the compressed stream");
        return DecodeStatus::Ok;
      }
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return DecodeStatus::Ok;
      // NEEDS_MORE_OUTPUT: go round with a fresh buffer.
    }
  }
  Result<void> finish() override {
    if (!ended_) return fail("unexpected end of the compressed stream");
    return {};
  }

 private:
  BrotliDecoderState* state_;
  bool ended_ = false;
};

class ZstdDecoder final : public BodyDecoder {
 public:
  ZstdDecoder() : stream_(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }
  Result<DecodeStatus> feed(std::string_view input, std::string& out, std::size_t limit) override {
    if (!stream_) return fail("cannot start the zstd decoder");
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    char buffer[kChunk];
    while (true) {
      ZSTD_outBuffer output{buffer, sizeof buffer, 0};
      // Remembered to tell whether this call consumed input, which decides below if a new frame
      // has begun.
      const std::size_t before = in.pos;
      std::size_t rc = ZSTD_decompressStream(stream_, &output, &in);
      if (ZSTD_isError(rc)) return fail(not_decodable_text("zstd"));
      if (out.size() + output.pos > limit) return DecodeStatus::Overflow;
      out.append(buffer, output.pos);
      // A call after the frame's end without new input asks for the next frame's header;
      // only input read since then makes the body unfinished again.
      if (rc == 0) frame_done_ = true;
      else if (in.pos > before) frame_done_ = false;
      // Done with this piece once the input is used up and the buffer was not filled.
      if (in.pos == in.size && output.pos < output.size) return DecodeStatus::Ok;
    }
  }
  Result<void> finish() override {
    if (!frame_done_) return fail("unexpected end of the compressed stream");
    return {};
  }

 private:
  ZSTD_DStream* stream_;
  bool frame_done_ = false;
};

// Stage i's output is stage i + 1's input, passed on piece by piece; only the last stage
// writes to the caller's buffer.
class ChainDecoder final : public BodyDecoder {
 public:
  // The sizes come from stages_, not from the parameter, which has been moved from by then; this
  // relies on stages_ being declared first. There must be at least one stage, and make builds a
  // chain only for two or more.
  explicit ChainDecoder(std::vector<std::unique_ptr<BodyDecoder>> stages)
      : stages_(std::move(stages)), pieces_(stages_.size()), produced_(stages_.size(), 0) {}

  Result<DecodeStatus> feed(std::string_view input, std::string& out, std::size_t limit) override {
    return feed_stage(0, input, out, limit);
  }
  Result<void> finish() override {
    // Stages are asked in decoding order, so an outer coding cut short is reported before the
    // inner one it starved.
    for (auto& stage : stages_) TV_TRY(stage->finish());
    return {};
  }

 private:
  Result<DecodeStatus> feed_stage(std::size_t i, std::string_view input, std::string& out, std::size_t limit) {
    if (i + 1 == stages_.size()) return stages_[i]->feed(input, out, limit);
    std::string& piece = pieces_[i];
    piece.clear();
    // The piece is emptied for every feed, so the stage gets what remains of its allowance instead
    // of the full limit. With a limit of 262144 and 200000 bytes already produced, it may add
    // 62144. The subtraction cannot wrap while the caller keeps the same limit, as a stage never
    // outputs more than it was allowed.
    const DecodeStatus status = TV_TRY(stages_[i]->feed(input, piece, limit - produced_[i]));
    produced_[i] += piece.size();
    if (status == DecodeStatus::Overflow) return status;
    return feed_stage(i + 1, piece, out, limit);
  }

  std::vector<std::unique_ptr<BodyDecoder>> stages_;
  std::vector<std::string> pieces_;     // stage i's output of the current feed
  std::vector<std::size_t> produced_;   // stage i's output so far
};

}  // namespace

std::optional<ContentCoding> content_coding_named(std::string_view name) {
  if (ascii_iequals(name, "gzip") || ascii_iequals(name, "x-gzip")) return ContentCoding::Gzip;
  if (ascii_iequals(name, "deflate")) return ContentCoding::Deflate;
  if (ascii_iequals(name, "br")) return ContentCoding::Brotli;
  if (ascii_iequals(name, "zstd")) return ContentCoding::Zstd;
  // "identity" ends up here too: decoding_order skips it before asking, while the transfer coding
  // check refuses it as unknown.
  return std::nullopt;
}

bool is_json_media_type(std::string_view content_type) {
  // Without a ';' find gives npos and substr keeps the whole value. "Application/Problem+JSON;
  // charset=utf-8" leaves "Application/Problem+JSON", whose lowered subtype "problem+json" matches
  // the suffix.
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  essence = trim_http_ows(essence);
  std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!is_http_token(type) || !is_http_token(subtype)) return false;
  const std::string lower = ascii_lowered(subtype);
  return lower == "json" || lower.ends_with("+json");
}

Result<std::vector<ContentCoding>> decoding_order(std::string_view content_encoding) {
  std::vector<ContentCoding> order;
  std::size_t start = 0;
  // `<=` lets the last element through: its comma is set to the size, so start becomes size + 1
  // and the loop ends. "gzip, br" yields Gzip, then Brotli, and is returned as Brotli, Gzip. An
  // empty value gives one empty name and so an empty list.
  while (start <= content_encoding.size()) {
    std::size_t comma = content_encoding.find(',', start);
    if (comma == std::string_view::npos) comma = content_encoding.size();
    const std::string_view name = trim_http_ows(content_encoding.substr(start, comma - start));
    start = comma + 1;
    if (name.empty() || ascii_iequals(name, "identity")) continue;
    auto coding = content_coding_named(name);
    if (!coding) return fail(fmt::format("unsupported content coding: {}", name));
    // Tested before adding, so four codings pass and a fifth is refused; skipped elements do not
    // count.
    if (order.size() == kMaxContentCodings) {
      return fail(fmt::format("more than {} content codings", kMaxContentCodings));
    }
    order.push_back(*coding);
  }
  std::reverse(order.begin(), order.end());
  return order;
}

std::unique_ptr<BodyDecoder> BodyDecoder::make(std::span<const ContentCoding> order) {
  // A single coding needs no chain, and an empty list means the body is passed through unchanged.
  if (order.size() == 1) return make(order.front());
  if (order.empty()) return std::make_unique<IdentityDecoder>();
  std::vector<std::unique_ptr<BodyDecoder>> stages;
  for (ContentCoding coding : order) stages.push_back(make(coding));
  return std::make_unique<ChainDecoder>(std::move(stages));
}

std::unique_ptr<BodyDecoder> BodyDecoder::make(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::Gzip:
      // 31 is zlib's largest window, 15, plus 16 to expect a gzip wrapper; the plain 15 below
      // expects a zlib wrapper.
      return std::make_unique<ZlibDecoder>(31, "gzip");
    case ContentCoding::Deflate:
      return std::make_unique<ZlibDecoder>(15, "deflate");
    case ContentCoding::Brotli:
      return std::make_unique<BrotliDecoder>();
    case ContentCoding::Zstd:
      return std::make_unique<ZstdDecoder>();
    case ContentCoding::Identity:
      break;
  }
  return std::make_unique<IdentityDecoder>();
}

// For a size known in advance, which the text can name; the overflow text serves when the limit is
// passed while reading and the full size is unknown.
std::string json_declared_too_large_text(std::size_t declared) {
  return fmt::format("JSON payload ({} bytes) is larger than allowed (limit: {} bytes).", declared, kJsonBodyLimit);
}

std::string json_overflow_text() { return fmt::format("JSON payload has exceeded limit ({} bytes).", kJsonBodyLimit); }

std::string raw_declared_too_large_text(std::size_t declared) {
  return fmt::format("Payload ({} bytes) is larger than allowed (limit: {} bytes).", declared, kRawBodyLimit);
}

std::string raw_overflow_text() { return fmt::format("Payload has exceeded limit ({} bytes).", kRawBodyLimit); }

std::string payload_read_error_text(std::string_view message) {
  return "Error that occur during reading payload: " + std::string(message);
}

}  // namespace torvane::http
